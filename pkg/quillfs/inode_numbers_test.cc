#include "pkg/quillfs/inode_numbers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillfs {
namespace {

class InodeNumbersTest : public ::testing::Test {
 protected:
  // The numbers the kernel holds, as the file system's inode table.
  InodeNumbers::InUse Held() {
    return [this](Ino ino) { return held_.count(ino) != 0; };
  }

  std::set<Ino> held_;
};

TEST_F(InodeNumbersTest, AnObjectNeverRenamedHasItsPathsNumberAndCostsNothing) {
  InodeNumbers numbers;
  Ino a = numbers.NumberOf("d/a", Held());
  EXPECT_EQ(a, InodeNumbers::PathNumber("d/a"));
  EXPECT_GT(a, 1u);
  EXPECT_NE(a, numbers.NumberOf("d/b", Held()));
  numbers.Set("d/a", a);  // forgotten by the kernel
  EXPECT_EQ(numbers.NumberOf("d/a", Held()), a);
  EXPECT_EQ(numbers.size(), 0u);
}

TEST_F(InodeNumbersTest, ARenamedObjectKeepsItsNumberAndItsOldPathGetsAnother) {
  InodeNumbers numbers;
  Ino a = numbers.NumberOf("a", Held());
  numbers.Set("b", a);  // renamed from a to b, then forgotten
  EXPECT_EQ(numbers.NumberOf("b", Held()), a);
  // A new object at a: a's own number is b's.
  Ino again = numbers.NumberOf("a", Held());
  EXPECT_NE(again, a);
  EXPECT_EQ(numbers.NumberOf("a", Held()), again);
  // Renamed back over a: one number, one object.
  numbers.Remove("a");
  numbers.Set("a", a);
  EXPECT_EQ(numbers.NumberOf("a", Held()), a);
  EXPECT_EQ(numbers.NumberOf("b", Held()), InodeNumbers::PathNumber("b"));
  EXPECT_EQ(numbers.size(), 0u);
}

TEST_F(InodeNumbersTest, NumbersTheKernelHoldsAreNeverGivenAgain) {
  InodeNumbers numbers;
  // The object at p is gone but still held (open), and another comes.
  held_.insert(InodeNumbers::PathNumber("p"));
  Ino next = numbers.NumberOf("p", Held());
  EXPECT_NE(next, InodeNumbers::PathNumber("p"));
  EXPECT_LT(next, 1ull << 63);
  // Its remembered number, once held by another object, is not its own.
  held_.insert(next);
  EXPECT_NE(numbers.NumberOf("p", Held()), next);
}

TEST_F(InodeNumbersTest, TheLeastRecentOfTooManyRenamedObjectsTakesItsPathsNumber) {
  InodeNumbers numbers(2);
  numbers.Set("x", 100);
  numbers.Set("y", 101);
  EXPECT_EQ(numbers.NumberOf("x", Held()), 100u);  // x is now the most recent
  numbers.Set("z", 102);
  EXPECT_EQ(numbers.size(), 2u);
  EXPECT_EQ(numbers.NumberOf("x", Held()), 100u);
  EXPECT_EQ(numbers.NumberOf("z", Held()), 102u);
  EXPECT_EQ(numbers.NumberOf("y", Held()), InodeNumbers::PathNumber("y"));
}

}  // namespace
}  // namespace quillfs
