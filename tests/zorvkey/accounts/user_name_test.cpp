#include <gtest/gtest.h>

#include "zorvkey/accounts/commands.h"

namespace zorv::accounts {
namespace {

// The requested user and the token's user are one user when they differ
// only in case, in any script.
TEST(UserNameTest, SameUserUnderUnicodeCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Alice", "alice", true},
      {"ÉLODIE", "élodie", true},
      {"STRASSE", "straße", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"ИВАН", "иван", true},
      {"alice", "alicia", false},
      {"élodie", "elodie", false},
      {"\xff" "Bob", "\xff" "bob", true},
      {"\xff" "Bob", "\xfe" "bob", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameUserUnderCaseFolding(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameUserUnderCaseFolding(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace zorv::accounts
