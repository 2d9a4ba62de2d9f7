// Every text the automation layer reports, by site: a reader sees all of them in one place, and
// a site written twice fails to compile. A text is a wsprintf format where it takes numbers only;
// one that takes the caller's own text (a name, a list) marks it "%s" and is made by Compose, which
// has no length limit, so that a long argument is never cut short.
#pragma once

#include "platform/ZelPlatform.h"

#include <initializer_list>
#include <string>

// clang-format off
#define ZEL_AUTOMATION_ERRORS(X) \
    X(OutOfMemory,         OLESTR("Out of memory")) \
    X(RequestFailed,       OLESTR("The request failed (0x%08lX)")) \
    X(NotStarted,          OLESTR("The object is not bound to a controller: call Init with the " \
                                  "IO system's URL (\"/NAME/IOSYSTEM\") first")) \
    X(TimeoutRange,        OLESTR("Timeout is in milliseconds per request: 0 (the " \
                                  "connection's default) or more")) \
    X(CallbackType,        OLESTR("Callback must be a function (an object with a default method " \
                                  "taking the result, the result code and the error text), or " \
                                  "Nothing to learn of the end through the events only")) \
    X(WriteValueType,      OLESTR("WriteSignal: Value must be a number: 0 or 1 (or a Boolean) for a " \
                                  "digital signal, a whole number from 0 for a group, any number for an " \
                                  "analog one")) \
    X(WatchCallbackType,   OLESTR("Watch: Callback must be a function (an object with a default method " \
                                  "taking the batch, the result code and the error text)")) \
    X(WatchBatchLost,      OLESTR("Out of memory: a batch of the watch was lost")) \
    X(WatchChangesLost,    OLESTR("Out of memory: changes of this watch were lost")) \
    X(WaitTimeoutType,     OLESTR("Wait: TimeoutMs is a number of milliseconds, or left out to " \
                                  "wait for as long as it takes")) \
    X(WaitCompletions,     OLESTR("Wait: the completions could not be read")) \
    X(TypesList,           OLESTR("Types: \"%s\" is not a list of signal types; give DI, DO, GI, GO, " \
                                  "AI or AO, separated by commas (\"DI,DO\")")) \
    X(SignalFilterArgument, OLESTR("%s must be a signal filter (NewSignalFilter()), a name pattern " \
                                   "such as \"di_*\", or left out")) \
    X(UnitFilterArgument,  OLESTR("%s must be a unit filter (NewUnitFilter()), a name pattern " \
                                  "such as \"di_*\", or left out")) \
    X(BusFilterArgument,   OLESTR("%s must be a bus filter (NewBusFilter()), a name pattern " \
                                  "such as \"di_*\", or left out")) \
    X(ItemName,            OLESTR("Item(\"%s\"): no record of this collection has that name")) \
    X(ItemType,            OLESTR("Item: the index must be a number from 1 to Count " \
                                  "or a record's name")) \
    X(ItemRange,           OLESTR("Item: the index is not a whole number from 1 to %lu")) \
    X(ItemEmpty,           OLESTR("Item: the collection is empty"))
// clang-format on

namespace zel::automation {

enum class ErrorSite {
#define ZEL_AUTOMATION_ERROR_ENUM(name, text) name,
    ZEL_AUTOMATION_ERRORS(ZEL_AUTOMATION_ERROR_ENUM)
#undef ZEL_AUTOMATION_ERROR_ENUM
};

constexpr const OLECHAR* ErrorText(ErrorSite site) noexcept {
    switch (site) {
#define ZEL_AUTOMATION_ERROR_TEXT(name, text) \
    case ErrorSite::name:                     \
        return text;
        ZEL_AUTOMATION_ERRORS(ZEL_AUTOMATION_ERROR_TEXT)
#undef ZEL_AUTOMATION_ERROR_TEXT
    }
    return nullptr;
}

// The site's text with each "%s" replaced by the next of args, taken as it is (a "%" in an
// argument is not read as a directive). Throws std::bad_alloc.
std::basic_string<OLECHAR> Compose(ErrorSite site, std::initializer_list<const OLECHAR*> args);

}  // namespace zel::automation
