#include "tests/automation/AutomationSupport.h"

#include "tests/support/TestText.h"

#include <gtest/gtest.h>

namespace zeltest::automation {

Arg Missing() {
    Arg a;
    a.v.get()->vt = VT_ERROR;
    a.v.get()->scode = DISP_E_PARAMNOTFOUND;
    return a;
}

Arg Text(const char* utf8) {
    return Arg{zel::Variant::FromBstr(Bstr(utf8).release())};
}

Arg Number(LONG n) {
    Arg a;
    a.v.get()->vt = VT_I4;
    a.v.get()->lVal = n;
    return a;
}

Arg Double(double d) {
    Arg a;
    a.v.get()->vt = VT_R8;
    a.v.get()->dblVal = d;
    return a;
}

Arg Object(IUnknown* p) {
    Arg a;
    VARIANT* v = a.v.get();
    v->vt = VT_UNKNOWN;
    v->punkVal = p;
    p->AddRef();
    return a;
}

std::string RaisedText(REFIID iid) {
    zel::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    GUID guid{};
    info->GetGUID(&guid);
    EXPECT_TRUE(IsEqualGUID(guid, iid)) << "the error names another interface";
    zel::Bstr source, description;
    info->GetSource(source.put());
    info->GetDescription(description.put());
    EXPECT_EQ(Utf8(source.get()), "ZelIOSystem");
    return Utf8(description.get());
}

std::string RecordName(const VARIANT& v) {
    if ((v.vt != zel::kVtObject && v.vt != VT_UNKNOWN) || !v.punkVal) return {};
    zel::Bstr name;
    if (auto s = Query<IZelAutoSignal>(v.punkVal, IID_IZelAutoSignal))
        s->get_Name(name.put());
    else if (auto u = Query<IZelAutoUnit>(v.punkVal, IID_IZelAutoUnit))
        u->get_Name(name.put());
    else if (auto b = Query<IZelAutoBus>(v.punkVal, IID_IZelAutoBus))
        b->get_Name(name.put());
    return Utf8(name.get());
}

std::vector<std::string> Names(IZelAutoCollection* c) {
    std::vector<std::string> out;
    zel::ComPtr<IUnknown> unknown;
    if (FAILED(c->get__NewEnum(unknown.put()))) return out;
    auto e = Query<IEnumVARIANT>(unknown.get(), IID_IEnumVARIANT);
    if (!e) return out;
    for (;;) {
        zel::Variant v;
        ULONG fetched = 0;
        if (e->Next(1, v.get(), &fetched) != S_OK || fetched != 1) break;
        out.push_back(RecordName(*v.get()));
    }
    return out;
}

std::string ItemName(IZelAutoCollection* c, const VARIANT& index) {
    zel::ComPtr<ZelDual> item;
    if (FAILED(c->get_Item(index, item.put())) || !item) return {};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = item.get();
    return RecordName(v);
}

}  // namespace zeltest::automation
