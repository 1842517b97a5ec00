/*
 * Checks how errors chain to their causes and how a result carries either a value or an error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/result.h"

namespace zorv {
namespace {

constexpr ErrorKind kNotFound{"not_found"};

TEST(Error, WrapReadsAsTextColonCauseAndKeepsCause) {
  Error leaf("no rows", kNotFound, 7);
  Error mid = Error::Wrap("database_error", leaf);
  Error top = Error::Wrap("OAuth token not found for a:eu", mid);
  EXPECT_EQ(top.Message(), "OAuth token not found for a:eu: database_error: no rows");
  ASSERT_TRUE(top.Has(kNotFound));
  EXPECT_EQ(top.Find(kNotFound)->Code(), 7);
  // Has and Find search the causes down to leaf, but IsKind asks about top alone, and wrapping did
  // not pass the kind up.
  EXPECT_FALSE(top.IsKind(kNotFound));
}

TEST(Error, HiddenCauseIsReachableButNotRepeated) {
  Error inner("connection refused");
  Error e = Error::WithHiddenCause("status_code=0, message=x, nested_error=connection refused", inner, kNotFound);
  EXPECT_EQ(e.Message(), "status_code=0, message=x, nested_error=connection refused");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "connection refused");
  // The message already quotes the cause, so only the detailed form spells it out separately.
  EXPECT_NE(e.Detailed().find("caused by: connection refused"), std::string::npos);
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error("boom");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  // Dropping the value type must keep the failure.
  Status s = bad.status();
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Ok().ok());
}

}  // namespace
}  // namespace zorv
