#include "korvel/xlsx/workbook.hpp"

#include <gtest/gtest.h>

#include <string>

using korvel::xlsx::FormulaText;

namespace {

// A formula marked only as present shares one empty text; copies and writes must not reach it.
TEST(FormulaText, PresentFormulasShareNothingWritable) {
  FormulaText present = FormulaText::present();
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, "");

  FormulaText copy = present;
  *copy = "SUM(A1:A2)";  // writes go to a text of its own
  EXPECT_EQ(*copy, "SUM(A1:A2)");
  EXPECT_EQ(*FormulaText::present(), "");
  EXPECT_EQ(*present, "");

  FormulaText moved = std::move(present);
  EXPECT_TRUE(moved.has_value());
  EXPECT_FALSE(present.has_value());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  moved.reset();
  EXPECT_FALSE(moved.has_value());
  EXPECT_EQ(*FormulaText::present(), "");

  FormulaText owned("A1+1");
  FormulaText assigned;
  assigned = owned;
  *assigned = "A2+1";
  EXPECT_EQ(*owned, "A1+1");
  EXPECT_TRUE(FormulaText::present() == FormulaText(std::string()));
  EXPECT_FALSE(FormulaText::present() == FormulaText());
}

}  // namespace
