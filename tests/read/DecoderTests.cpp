// The packet decoder on its own (white-box, linked statically): every bound
// exactly where the format puts it, and nothing written past the budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sgi/read/PacketDecoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct DecodeCase {
  const char* name;
  bool words;
  Bytes input;  // the whole loaded data: E is its end
  uint32_t budget;
  int16_t code;
  Bytes output;  // the row afterwards, from 0xEE
};

const DecodeCase kDecodes[] = {
    {"EmptyDataHasNoCount", false, {}, 3, PacketPastEnd, {0xEE, 0xEE, 0xEE}},
    // A row that ends before its budget gets zeros for the rest.
    {"ZeroCountEndsRow", false, {0x00}, 3, ResultOk, {0, 0, 0}},
    {"CountWithOnlyFlagEndsRow", false, {0x80}, 3, ResultOk, {0, 0, 0}},
    {"RowEndingAfterOneSample", false, {0x01, 4, 0x00}, 3, ResultOk, {4, 0, 0}},
    {"LiteralThenEarlyEnd", false, {0x82, 1, 2, 0x00}, 5, ResultOk, {1, 2, 0, 0, 0}},
    {"WordRowEndingAfterOneSample",
     true,
     {0x00, 0x01, 0x12, 0x34, 0x00, 0x00},
     3,
     ResultOk,
     {0x34, 0x12, 0, 0, 0, 0}},
    {"LiteralEndingAtEndIsAccepted", false, {0x83, 1, 2, 3}, 3, ResultOk, {1, 2, 3}},
    {"LiteralOneShortOfItsCount", false, {0x83, 1, 2}, 3, PacketPastEnd, {0xEE, 0xEE, 0xEE}},
    // The literal's whole count must lie in the data, even past the budget.
    {"LiteralLongerThanRowMustStillFit",
     false,
     {0x85, 1, 2, 3},
     3,
     PacketPastEnd,
     {0xEE, 0xEE, 0xEE}},
    {"LiteralLongerThanRowStopsAtBudget", false, {0x85, 1, 2, 3, 4, 5}, 3, ResultOk, {1, 2, 3}},
    {"RunLongerThanRowNeedsNoTerminator", false, {0x7F, 9}, 3, ResultOk, {9, 9, 9}},
    {"RunWithoutItsSample", false, {0x01, 4, 0x02}, 3, PacketPastEnd, {4, 0xEE, 0xEE}},
    {"CountMissingAfterShortRun", false, {0x01, 4}, 3, PacketPastEnd, {4, 0xEE, 0xEE}},
    {"BudgetMetSkipsTerminator", false, {0x02, 4, 0x01, 5}, 3, ResultOk, {4, 4, 5}},
    {"WordCountHighByteCarriesNothing", true, {0x01, 0x00}, 1, ResultOk, {0, 0}},
    {"WordLiteralOf5FlagsInLowByte",
     true,
     {0x01, 0x85, 0, 1, 0, 2},
     2,
     PacketPastEnd,
     {0xEE, 0xEE, 0xEE, 0xEE}},
    {"WordCountCutInHalf", true, {0x00}, 1, PacketPastEnd, {0xEE, 0xEE}},
    {"WordRunSampleCutInHalf",
     true,
     {0x00, 0x02, 0x12},
     2,
     PacketPastEnd,
     {0xEE, 0xEE, 0xEE, 0xEE}},
    {"WordLiteralEndingAtEnd",
     true,
     {0x00, 0x82, 0x12, 0x34, 0xAB, 0xCD},
     2,
     ResultOk,
     {0x34, 0x12, 0xCD, 0xAB}},
    {"WordRunFillsBudget", true, {0x00, 0x7F, 0x01, 0x02}, 2, ResultOk, {0x02, 0x01, 0x02, 0x01}},
};

class DecodesRow : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodesRow, WithinTheLoadedData) {
  const DecodeCase& c = GetParam();
  // The data in a block of its exact size, so a read past E is a fault the
  // sanitizers see.
  std::vector<uint8_t> data(c.input);
  const uint8_t* in = data.empty() ? nullptr : data.data();
  Bytes row(c.output.size() + 4, 0xEE);  // four guard bytes
  const int16_t code = c.words ? DecodeRow16(in, in + data.size(), row.data(), c.budget)
                               : DecodeRow8(in, in + data.size(), row.data(), c.budget);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(Bytes(row.begin(), row.begin() + static_cast<long>(c.output.size())), c.output);
  EXPECT_EQ(Bytes(row.end() - 4, row.end()), Bytes(4, 0xEE)) << "written past the budget";
}

INSTANTIATE_TEST_SUITE_P(Table, DecodesRow, ::testing::ValuesIn(kDecodes),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
