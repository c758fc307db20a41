#include "pkg/driver/lowercase.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace driver {
namespace {

TEST(LowerUnicodeTest, Texts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ascii", "PVC-7F3A_x.Y", "pvc-7f3a_x.y"},
      {"empty", "", ""},
      {"latin1", "ÀÉÎÕÜÞ", "àéîõüþ"},
      {"sharp s has no simple lower case change", "ß", "ß"},
      {"alternating pairs", "ĀĂĄŁŃ", "āăąłń"},
      {"dotted capital I maps to plain i", "İ", "i"},
      {"kelvin sign shrinks to one byte", "\u212A", "k"},
      {"ohm sign", "\u2126", "ω"},
      {"titlecase digraph", "ǅ", "ǆ"},
      {"greek", "ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"cyrillic", "ЖЁЛТЫЙ", "жёлтый"},
      {"armenian", "ԱԲԳ", "աբգ"},
      {"georgian mtavruli", "\u1C90\u1CBA", "\u10D0\u10FA"},
      {"cherokee lower-cases upwards", "\u13A0", "\uAB70"},
      {"glagolitic", "\u2C00", "\u2C30"},
      {"deseret, four bytes", "\U00010400", "\U00010428"},
      {"adlam", "\U0001E900", "\U0001E922"},
      {"vithkuqi (Unicode 14)", "\U00010570", "\U00010597"},
      {"no case", "漢字-123-🙂", "漢字-123-🙂"},
      {"stray continuation byte kept", "A\x80" "B", "a\x80" "b"},
      {"truncated sequence kept", "\xC3", "\xC3"},
      {"overlong form kept", "\xC1\x81Z", "\xC1\x81z"},
      {"surrogate kept", "\xED\xA0\x80Q", "\xED\xA0\x80q"},
      {"beyond U+10FFFF kept", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
      {"invalid lead byte kept", "\xFF\xFE", "\xFF\xFE"},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerUnicode(c.in), c.want) << c.name;
}

// ICU's u_tolower is the simple lower-case mapping too; both tables come
// from the same Unicode version in Debian 12, so every code point must agree.
TEST(SimpleLowerTest, AgreesWithICUEverywhere) {
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    char32_t want = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (SimpleLower(c) != want && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << ": got U+"
                    << static_cast<unsigned>(SimpleLower(c)) << ", ICU U+" << static_cast<unsigned>(want);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace driver
