// Helpers shared by the virtual controller's tests: a small cell, option texts in the server's
// request format, and an answer reader that follows the decoders' header and record rules.
#pragma once

#include "simulator/ZelSimulator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zel::sim::test {

// Two buses, two units, six signals. The records of B1, U1, di1, ai1 and ao1 are those of the
// decoders' worked examples.
inline const char kSmallCell[] = R"({
  "settings": {"pageSize": 2},
  "buses": [
    {"name": "B1", "type": "T1", "state": "started", "physicalState": "startup", "access": 16},
    {"name": "B2", "type": "T2", "state": "stopped", "physicalState": "halted", "access": 31}
  ],
  "units": [
    {"name": "U1", "type": "T1", "bus": "B1", "address": "A1", "state": "enabled",
     "physicalState": "running", "access": 3},
    {"name": "bar", "type": "T2", "bus": "B2", "address": "A2", "state": "disabled",
     "physicalState": "deactivated", "access": 31}
  ],
  "signals": [
    {"name": "di1", "type": "DI", "unit": "U1", "category": "safety", "value": 1, "time": 1000500},
    {"name": "ai1", "type": "AI", "unit": "U1", "category": "Process", "quality": "bad",
     "value": 2.5, "time": 1000000},
    {"name": "do1", "type": "DO", "unit": "U1", "category": "safety", "blocked": true,
     "value": 1, "physical": 0, "time": 16000},
    {"name": "ao1", "type": "AO", "unit": "bar", "category": "process", "quality": "bad",
     "access": 3, "value": 1.5, "physical": 1.25, "time": 16500},
    {"name": "gi_12", "type": "GI", "unit": "bar", "value": 4000000000},
    {"name": "go-5", "type": "GO", "unit": "bar", "category": "cell", "blocked": true,
     "width": 8, "value": 7, "time": 1}
  ]
})";

inline std::unique_ptr<Controller> SmallCell() {
    std::string error;
    auto c = Controller::FromJson(kSmallCell, &error);
    EXPECT_TRUE(c) << error;
    return c;
}

inline const std::string kNoSecondFilter = "-Method2 0 -Invert2 0 -Ex2 0 ";

// A signal search option text: the retrieval prefix, the first group, the group blank, the
// second group.
inline std::string SignalOptions(const std::string& first,
                                 const std::string& second = kNoSecondFilter, unsigned mark = 0,
                                 int noOfElts = -1) {
    return "-mark " + std::to_string(mark) + " -noelts " + std::to_string(noOfElts) + " -cc 0\t" +
           first + " " + second;
}

inline std::string PartOptions(const std::string& filter, unsigned mark = 0, int noOfElts = -1) {
    return "-mark " + std::to_string(mark) + " -noelts " + std::to_string(noOfElts) + " -cc 0\t" +
           filter;
}

struct Page {
    int count = -1;
    int last = -1;
    unsigned long mark = 0;
    unsigned long cursor = 0;
    std::vector<std::string> records;  // without their ending tab
    std::vector<std::string> names;    // each record's first field
};

// Reads an answer as the decoders do: the header by its scan pattern, then the records behind
// the first tab, each ended by a tab.
inline Page ReadPage(const Answer& answer) {
    Page page;
    EXPECT_EQ(answer.status, S_OK) << answer.text;
    const std::string& text = answer.text;
    EXPECT_EQ(std::sscanf(text.c_str(), "-noelts,all,mark,cc %d,%d,%lu,%lu", &page.count,
                          &page.last, &page.mark, &page.cursor),
              4)
        << text;
    size_t tab = text.find('\t');
    EXPECT_NE(tab, std::string::npos) << "no tab after the header: " << text;
    if (tab == std::string::npos) return page;
    for (size_t p = tab + 1; p < text.size();) {
        size_t end = text.find('\t', p);
        EXPECT_NE(end, std::string::npos) << "record without its ending tab: " << text.substr(p);
        if (end == std::string::npos) break;
        page.records.push_back(text.substr(p, end - p));
        page.names.push_back(page.records.back().substr(0, page.records.back().find(';')));
        p = end + 1;
    }
    return page;
}

inline std::vector<std::string> Names(std::initializer_list<const char*> names) {
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace zel::sim::test
