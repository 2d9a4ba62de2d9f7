/*
 * Builds Sparkplug B topics and turns signals into payloads, and payloads back into plain records,
 * with nanopb. The encoding side fills nanopb structs whose pointers borrow from static arrays,
 * locals and the caller's signals; all of these must live until Encode returns, and pb_release
 * must not be run on them. The decoding side lets nanopb allocate, and DecodedPayload releases
 * that once the values are copied out. Sequence numbers and times come from the caller, as no
 * state is kept here between calls.
 */
#include "bridge/ZelSparkplug.h"

#include "bridge/ZelBridgeTopics.h"

#include <pb_decode.h>
#include <pb_encode.h>
#include <sparkplug_b.pb.h>

namespace zel::bridge::sparkplug {
namespace {

using PbPayload = zel_sparkplug_Payload;
using PbMetric = zel_sparkplug_Payload_Metric;
using PbValue = zel_sparkplug_Payload_PropertyValue;

constexpr std::uint32_t kInt32 = zel_sparkplug_DataType_Int32;
constexpr std::uint32_t kUInt32 = zel_sparkplug_DataType_UInt32;
constexpr std::uint32_t kUInt64 = zel_sparkplug_DataType_UInt64;
constexpr std::uint32_t kFloat = zel_sparkplug_DataType_Float;
constexpr std::uint32_t kBoolean = zel_sparkplug_DataType_Boolean;

// Quality codes as Sparkplug consumers commonly read them.
constexpr std::uint32_t kQualityGood = 192, kQualityBad = 0, kQualityUnknown = 500;

// The result points into s, which must stay alive and unchanged until the payload is encoded.
char* Text(const std::string& s) {
    return const_cast<char*>(s.c_str());  // the encoder only reads
}

// The properties of one metric: the two keys are shared, the values its own.
struct MetricProperties {
    // In the order of kPropertyKeys: the quality first, then the blocked flag. Keys and values are
    // matched by position alone.
    PbValue values[2];
};
char kQualityKey[] = "Quality";
char kBlockedKey[] = "Blocked";
char* kPropertyKeys[] = {kQualityKey, kBlockedKey};

// Two passes: the first only measures, so that the buffer has exactly the size the second one
// writes. An empty string means that nanopb refused the payload.
std::string Encode(const PbPayload& payload) {
    size_t size = 0;
    if (!pb_get_encoded_size(&size, zel_sparkplug_Payload_fields, &payload)) return {};
    std::string out(size, '\0');
    pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(out.data()), size);
    if (!pb_encode(&stream, zel_sparkplug_Payload_fields, &payload)) return {};
    return out;
}

PbPayload Header(std::uint64_t nowMs, std::optional<std::uint64_t> seq) {
    PbPayload p = zel_sparkplug_Payload_init_zero;
    p.has_timestamp = true;
    p.timestamp = nowMs;
    // Without a seq the field is left out altogether, which a reader can tell from a seq of 0.
    p.has_seq = seq.has_value();
    p.seq = seq.value_or(0);
    return p;
}

// Stores the name pointer and leaves which_value at 0, meaning no value. The caller then sets
// which_value and the union member that fit the datatype.
PbMetric NamedMetric(char* name, std::uint32_t datatype, std::uint64_t timeMs) {
    PbMetric m = zel_sparkplug_Payload_Metric_init_zero;
    m.name = name;
    m.has_datatype = true;
    m.datatype = datatype;
    m.has_timestamp = true;
    m.timestamp = timeMs;
    return m;
}

// The same metric goes into NBIRTH and NDEATH: a consumer pairs a death with its birth by equal
// bdSeq values, and so can ignore the late death of an earlier session.
PbMetric BdSeqMetric(std::uint64_t bdSeq, std::uint64_t nowMs) {
    static char name[] = "bdSeq";
    PbMetric m = NamedMetric(name, kUInt64, nowMs);
    m.which_value = zel_sparkplug_Payload_Metric_long_value_tag;
    m.value.long_value = bdSeq;
    return m;
}

std::uint32_t QualityCode(ZelIOSignalValueQuality q) {
    return q == IOSignalValueQuality_Good  ? kQualityGood
           : q == IOSignalValueQuality_Bad ? kQualityBad
                                           : kQualityUnknown;
}

// which_value says which union member was written, and reading another would misread its bytes, so
// it decides here and not the metric's datatype. Kinds that are not numbers, such as text, give
// nullopt.
std::optional<double> ValueOf(pb_size_t which, const decltype(PbMetric::value)& v) {
    switch (which) {
        case zel_sparkplug_Payload_Metric_int_value_tag:
            return v.int_value;
        case zel_sparkplug_Payload_Metric_long_value_tag:
            // A double holds whole numbers exactly up to 2^53; larger ones are rounded.
            return static_cast<double>(v.long_value);
        case zel_sparkplug_Payload_Metric_float_value_tag:
            return v.float_value;
        case zel_sparkplug_Payload_Metric_double_value_tag:
            return v.double_value;
        case zel_sparkplug_Payload_Metric_boolean_value_tag:
            return v.boolean_value ? 1 : 0;
        default:
            return std::nullopt;
    }
}

std::optional<double> ValueOf(const PbValue& v) {
    switch (v.which_value) {
        case zel_sparkplug_Payload_PropertyValue_int_value_tag:
            return v.value.int_value;
        case zel_sparkplug_Payload_PropertyValue_long_value_tag:
            return static_cast<double>(v.value.long_value);
        case zel_sparkplug_Payload_PropertyValue_float_value_tag:
            return v.value.float_value;
        case zel_sparkplug_Payload_PropertyValue_double_value_tag:
            return v.value.double_value;
        case zel_sparkplug_Payload_PropertyValue_boolean_value_tag:
            return v.value.boolean_value ? 1 : 0;
        default:
            return std::nullopt;
    }
}

// A decoded payload whose allocations go with it.
struct DecodedPayload {
    // Zeroed pointers make pb_release harmless if From was never called. The object must not be
    // copied, or both copies would release the same memory.
    PbPayload p = zel_sparkplug_Payload_init_zero;
    ~DecodedPayload() { pb_release(zel_sparkplug_Payload_fields, &p); }
    // For one call per object: pb_decode begins by resetting the fields, so the allocations of an
    // earlier payload would be lost.
    bool From(std::string_view bytes) {
        pb_istream_t stream =
            pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
        return pb_decode(&stream, zel_sparkplug_Payload_fields, &p);
    }
};

}  // namespace

Topics::Topics(std::string group, std::string node)
    : prefix_("spBv1.0/" + EscapeLevel(group) + "/"), node_(EscapeLevel(node)) {}

std::string Topics::Node(std::string_view type) const {
    return prefix_ + std::string(type) + "/" + node_;
}

std::string Topics::Device(std::string_view type, std::string_view device) const {
    // A bare "+" stays the MQTT wildcard, so the same method also gives a subscription filter over
    // all devices. Within a longer name it is escaped: "a+b" becomes "a%2Bb".
    return Node(type) + "/" + (device == "+" ? std::string("+") : EscapeLevel(device));
}

std::optional<std::string> Topics::CommandedDevice(std::string_view topic) const {
    const std::string prefix = Node("DCMD") + "/";
    if (!topic.starts_with(prefix)) return std::nullopt;
    // nullopt thus stands both for another topic and for a level that is no valid escape,
    // including one with a further '/' in it.
    return UnescapeLevel(topic.substr(prefix.size()));
}

std::string NodeBirth(std::uint64_t bdSeq, std::uint64_t seq, std::uint64_t nowMs) {
    // Sparkplug's name for the metric a host writes true to when it wants the births again; the
    // birth announces it as false.
    static char rebirth[] = "Node Control/Rebirth";
    PbMetric metrics[2] = {BdSeqMetric(bdSeq, nowMs), NamedMetric(rebirth, kBoolean, nowMs)};
    metrics[1].which_value = zel_sparkplug_Payload_Metric_boolean_value_tag;
    metrics[1].value.boolean_value = false;
    PbPayload p = Header(nowMs, seq);
    p.metrics_count = 2;
    p.metrics = metrics;
    return Encode(p);
}

std::string NodeDeath(std::uint64_t bdSeq, std::uint64_t nowMs) {
    PbMetric metric = BdSeqMetric(bdSeq, nowMs);
    // NDEATH has no place in the seq count, so it goes without one; bdSeq identifies its session.
    PbPayload p = Header(nowMs, std::nullopt);
    p.metrics_count = 1;
    p.metrics = &metric;
    return Encode(p);
}

std::string DeviceMetrics(const std::vector<SignalState>& signals, std::uint64_t seq,
                          std::uint64_t nowMs) {
    std::vector<PbMetric> metrics;
    // Full size from the start, because each metric keeps a pointer into its element and a growing
    // vector would move them. metrics may grow freely: its address is taken only after the loop.
    std::vector<MetricProperties> properties(signals.size());
    metrics.reserve(signals.size());
    for (size_t i = 0; i < signals.size(); ++i) {
        const SignalState& s = signals[i];
        // The value's own kind decides first, and the signal type only divides the digital ones: a
        // DI holding 1 goes out as Boolean true, a digital value 5 of a type other than DI and DO
        // as UInt32 5. The datatype chosen below and the union member set after it follow the same
        // three cases and must stay in step.
        const bool boolean = s.type == ZelIOSignalType_DI || s.type == ZelIOSignalType_DO;
        const bool analog = !s.value.digital;
        PbMetric m = NamedMetric(Text(s.name),
                                 analog    ? kFloat
                                 : boolean ? kBoolean
                                           : kUInt32,
                                 s.value.time);
        if (analog) {
            m.which_value = zel_sparkplug_Payload_Metric_float_value_tag;
            m.value.float_value = s.value.analogValue;
        } else if (boolean) {
            m.which_value = zel_sparkplug_Payload_Metric_boolean_value_tag;
            m.value.boolean_value = s.value.digitalValue != 0;
        } else {
            m.which_value = zel_sparkplug_Payload_Metric_int_value_tag;
            m.value.int_value = s.value.digitalValue;
        }
        PbValue* v = properties[i].values;
        v[0] = zel_sparkplug_Payload_PropertyValue_init_zero;
        v[0].has_type = true;
        v[0].type = kInt32;
        v[0].which_value = zel_sparkplug_Payload_PropertyValue_int_value_tag;
        // Bad is 0, so a reader must tell a missing property from a bad quality by the key, not by
        // the value.
        v[0].value.int_value = QualityCode(s.value.quality);
        v[1] = zel_sparkplug_Payload_PropertyValue_init_zero;
        v[1].has_type = true;
        v[1].type = kBoolean;
        v[1].which_value = zel_sparkplug_Payload_PropertyValue_boolean_value_tag;
        v[1].value.boolean_value = s.blocked;
        m.has_properties = true;
        m.properties.keys_count = 2;
        // One key array serves all metrics, which works because the encoder only reads it.
        m.properties.keys = kPropertyKeys;
        m.properties.values_count = 2;
        m.properties.values = v;
        metrics.push_back(m);
    }
    PbPayload p = Header(nowMs, seq);
    // No signals is a valid case: the payload then carries just its timestamp and seq.
    p.metrics_count = static_cast<pb_size_t>(metrics.size());
    p.metrics = metrics.data();
    return Encode(p);
}

std::string DeviceDeath(std::uint64_t seq, std::uint64_t nowMs) {
    return Encode(Header(nowMs, seq));
}

// On failure *out keeps its old content and *why is set; on success the old content is replaced.
bool DecodeCommand(std::string_view payload, std::vector<CommandMetric>* out, std::string* why) {
    DecodedPayload d;
    if (!d.From(payload)) {
        *why = "the command is not a Sparkplug B payload";
        return false;
    }
    out->clear();
    for (pb_size_t i = 0; i < d.p.metrics_count; ++i) {
        const PbMetric& m = d.p.metrics[i];
        // The name is optional in the payload and null when left out, and a std::string must not
        // be built from null. A metric whose value is no number is still listed, with nullopt, so
        // the caller can answer it.
        out->push_back({m.name ? m.name : "", ValueOf(m.which_value, m.value)});
    }
    return true;
}

bool Decode(std::string_view payload, Decoded* out) {
    DecodedPayload d;
    if (!d.From(payload)) return false;
    // Keeps a missing seq apart from 0, as in a node death. A missing timestamp simply reads as 0.
    out->seq = d.p.has_seq ? std::optional<std::uint64_t>(d.p.seq) : std::nullopt;
    out->timestamp = d.p.timestamp;
    out->metrics.clear();
    for (pb_size_t i = 0; i < d.p.metrics_count; ++i) {
        const PbMetric& m = d.p.metrics[i];
        Decoded::Metric metric{
            m.name ? m.name : "", m.datatype, ValueOf(m.which_value, m.value), m.timestamp, {}};
        // Keys and values are separate lists in the payload and may differ in length, so the
        // shorter one bounds the loop. A property that is not a number is reported as -1.
        for (pb_size_t k = 0; k < m.properties.keys_count && k < m.properties.values_count; ++k)
            metric.properties.emplace_back(m.properties.keys[k],
                                           ValueOf(m.properties.values[k]).value_or(-1));
        out->metrics.push_back(std::move(metric));
    }
    return true;
}

}  // namespace zel::bridge::sparkplug
