/*
 * Pins the JSON text of an export's state in both directions, and the inputs that decoding
 * refuses. Such text stays in the settings store between runs, so a changed key, unit or time
 * format would no longer match what is stored already.
 */
#include "internal/common/helpers/maildirexport/export_info.hpp"

#include <gtest/gtest.h>

#include "internal/common/records/json_util_test.hpp"

namespace vesk::common::helpers::maildirexport {
namespace {

using timeutil::Time;

TEST(ExportInfoJson, AbsentPercentIsNullAndDurationIsNanoseconds) {
  records::ExpectJsonRoundTrip(ExportInfo{},
                             R"({"Status":0,"Error":"","PercentComplete":null,"Duration":0,)"
                             R"("LastUpdate":"0001-01-01T00:00:00Z","TargetFolder":"","Hostname":""})");
  ExportInfo info;
  info.Status = Status::Error;
  info.Error = "Недостаточно места в целевой папке";
  info.PercentComplete = 42;
  // The final 1 is a single nanosecond, which a coarser unit would lose.
  info.Duration = 1'500'000'001;
  // 1772706030 is 10:20:30 UTC; the three-hour offset makes it 13:20:30 in the text.
  info.LastUpdate = Time::FromUnix(1772706030, 250000000, 3 * 3600);
  info.TargetFolder = "/srv/export/a";
  info.Hostname = "node1";
  records::ExpectJsonRoundTrip(
      info, R"({"Status":3,"Error":"Недостаточно места в целевой папке","PercentComplete":42,)"
            R"("Duration":1500000001,"LastUpdate":"2026-03-05T13:20:30.25+03:00",)"
            R"("TargetFolder":"/srv/export/a","Hostname":"node1"})");
}

TEST(ExportInfoJson, WrongTypesFail) {
  for (const char* text : {R"({"Status":"2"})", R"({"Duration":1.5})",
                           R"({"LastUpdate":"yesterday"})", R"([1])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(records::ParseJson<ExportInfo>(text));
  }
}

}  // namespace
}  // namespace vesk::common::helpers::maildirexport
