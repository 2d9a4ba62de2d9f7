/*
 * Fills the "%s" markers of a site's text from left to right; surplus arguments are dropped, a
 * null one adds nothing, and markers left without an argument stay in the text as written.
 */
#include "automation/ZelAutoErrors.h"

#include <string_view>

namespace zel::automation {

std::basic_string<OLECHAR> Compose(ErrorSite site, std::initializer_list<const OLECHAR*> args) {
    const std::basic_string_view<OLECHAR> marker = OLESTR("%s");
    std::basic_string_view<OLECHAR> rest = ErrorText(site);
    std::basic_string<OLECHAR> text;
    for (const OLECHAR* arg : args) {
        const std::size_t at = rest.find(marker);
        if (at == rest.npos) break;
        text.append(rest.substr(0, at));
        if (arg) text.append(arg);
        rest.remove_prefix(at + marker.size());
    }
    text.append(rest);
    return text;
}

}  // namespace zel::automation
