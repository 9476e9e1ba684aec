// frame-probe's --json output, read back by tests: one JSON object per line, flat but for the
// list of strangers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The lines of `output` whose "type" is `type` ("interval", "finding", "summary").
std::vector<std::string> json_lines(const std::string& output, const std::string& type);

// The number after "key": in `line`; nothing when the key is missing or its value is null.
std::optional<double> json_number(const std::string& line, const std::string& key);

// The string after "key": in `line`, without escapes; empty when missing.
std::string json_text(const std::string& line, const std::string& key);

// The "kind" of every finding in `output`.
std::vector<std::string> finding_kinds(const std::string& output);

}  // namespace testing_support
