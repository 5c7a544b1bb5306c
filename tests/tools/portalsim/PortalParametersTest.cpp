// The portal's parameter layouts, its sample values and the value file.
#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tools/portalsim/PortalParameters.h"

namespace {

using namespace portalsim;

TEST(PortalParameters, SampleValuesPassAndFailingValuesFailTheirFormats) {
  const CParameterValues values = DefaultParameterValues();
  // The index is also the parameter number, so SCOPED_TRACE names the parameter at fault when a
  // check in this loop fails.
  for (int n = 0; n < kParameterCount; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(PassesFormat(n, values[n])) << values[n];
    EXPECT_FALSE(PassesFormat(n, FailingValue(n))) << FailingValue(n);
    // A bar ends a field and 0x1C ends an item. A failing value holding one of them would upset
    // the layout of the whole reply instead of failing its own format.
    EXPECT_EQ(FailingValue(n).find_first_of("|;\x1C"), std::string::npos);
  }
  // The blank at the end belongs to the name and must be kept.
  EXPECT_EQ(std::string(ParameterLayout(7).name), "PRIMARY URL ");
  EXPECT_EQ(std::string(ParameterLayout(21).type), "AN2");
  EXPECT_EQ(ParameterLayout(21).maxLength, 300);
}

TEST(PortalParameters, ValueFileSetsTheParametersItNames) {
  CParameterValues values = DefaultParameterValues();
  std::string error;
  // One text covers a comment, a blank line, a CR before the line feed, a number with a leading
  // zero (03 sets parameter 3), blanks kept around a value, and an empty value.
  ASSERT_TRUE(ParseValueText("# site 12\n\n1=ABCDEFGHIJK\r\n03=0042\n7= a=b;c \n10=\n", &values, &error)) << error;
  EXPECT_EQ(values[1], "ABCDEFGHIJK");
  EXPECT_EQ(values[3], "0042");
  EXPECT_EQ(values[7], " a=b;c ");
  EXPECT_EQ(values[10], "");
  EXPECT_EQ(values[4], DefaultParameterValues()[4]);

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"22=x\n", "line 1: expected N=value with N from 0 to 21"},
      {"1=ok\nno equals\n", "line 2: expected N=value with N from 0 to 21"},
      {"=x\n", "line 1: expected N=value with N from 0 to 21"},
      {"-1=x\n", "line 1: expected N=value with N from 0 to 21"},
      {" 1=x\n", "line 1: expected N=value with N from 0 to 21"},
  };
  for (const auto& c : bad) {
    CParameterValues unchanged = values;
    EXPECT_FALSE(ParseValueText(c.text, &unchanged, &error)) << c.text;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(unchanged, values);
  }

  testsupport::CTempFolder folder;
  folder.Write("values.txt", "3=0099\n");
  ASSERT_TRUE(LoadValueFile(folder.File("values.txt"), &values, &error)) << error;
  EXPECT_EQ(values[3], "0099");
  EXPECT_FALSE(LoadValueFile(folder.File("missing.txt"), &values, &error));
  EXPECT_EQ(error, "cannot read " + folder.File("missing.txt"));
}

}  // namespace
