// The probe's output on standard output: a line a second, findings, and a summary at the end;
// as text for people, or with --json one JSON object per line for scripts.
#pragma once

#include <cstdio>
#include <string>

#include "probe/diagnosis.h"
#include "probe/link_tally.h"

namespace probe {

class Report {
 public:
  Report(std::FILE* out, bool json) : out_(out), json_(json) {}

  // The tally of the second that ended `seconds` after the start.
  void interval(double seconds, const LinkTally& tally);
  void finding(const Finding& finding);
  // The whole run of `seconds`. `cut`: how a file that ended inside a record ended.
  void summary(double seconds, const LinkTally& tally, const std::string& cut);

 private:
  void write(const std::string& line);
  std::string text(const LinkTally& tally, bool with_strangers) const;
  std::string json(const LinkTally& tally) const;

  std::FILE* out_;
  bool json_;
};

}  // namespace probe
