/*
 * Feeds property lists to read_dictionary and checks the top-level strings it returns or the
 * reason it gives for a refusal. Documents come from fixture files, from literals, or from
 * binary_plist, which joins raw objects into a complete binary list, with ref writing the
 * references between them. Successful reads go through value_of, which turns a failed read or an
 * absent key into a test failure. Refusals are matched by a fragment of the error message, so a
 * document turned down for another reason does not pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/macos/plist.hpp"
#include "sys/files.hpp"

namespace norvex::plist {
namespace {

// An unreadable fixture is reported here and becomes an empty string, so the calling test carries
// on.
std::string fixture(const std::string& relative) {
    auto bytes = sys::read_file(std::string(NORVEX_FIXTURES_DIR) + "/macos/apps/" + relative);
    EXPECT_TRUE(bytes.ok()) << relative;
    return bytes.ok() ? bytes.value() : std::string();
}

// Gives nullopt without a failure only for a key that is present but has no text. An absent key
// gives nullopt too, but EXPECT_NE has then already failed the test.
std::optional<std::string> value_of(const Result<StringDict>& dict, const std::string& key) {
    EXPECT_TRUE(dict.ok()) << (dict.ok() ? "" : dict.error());
    if (!dict.ok()) return std::nullopt;
    auto it = dict->find(key);
    EXPECT_NE(it, dict->end()) << key;
    return it == dict->end() ? std::nullopt : it->second;
}

// A binary property list assembled object by object: each object's bytes, then the offset table
// (4-byte offsets) and the trailer (4-byte references).
std::string binary_plist(const std::vector<std::string>& objects, uint64_t top = 0) {
    // Offsets count from the start of the file, so the first object, right after this eight-byte
    // header, is at 8.
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    // Writes the highest byte first: put_be(258, 4) appends 00 00 01 02.
    auto put_be = [&](uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
    };
    const uint64_t table = out.size();
    for (uint64_t offset : offsets) put_be(offset, 4);
    // The trailer takes 32 bytes: six zeros, the offset size, the reference size, then three
    // 8-byte numbers for the object count, the top object and the table's position.
    out.append(6, '\0');
    out.push_back(4);
    out.push_back(4);
    put_be(objects.size(), 8);
    put_be(top, 8);
    put_be(table, 8);
    return out;
}

// Four big-endian bytes, matching the reference size in binary_plist's trailer: ref(1000) gives 00
// 00 03 E8.
std::string ref(uint64_t index) { return std::string{char(index >> 24), char(index >> 16), char(index >> 8), char(index)}; }

TEST(Plist, reads_the_top_level_strings_of_every_form) {
    EXPECT_EQ(value_of(read_dictionary(fixture("Binary.app/Contents/Info.plist")), "CFBundleDisplayName"), "Binary Display");
    EXPECT_EQ(value_of(read_dictionary(fixture("Xml.app/Contents/Info.plist")), "CFBundleName"), "XML & Friends");
    EXPECT_EQ(value_of(read_dictionary(fixture("Ascii.app/Contents/Info.plist")), "CFBundleName"), "Ascii \"Quoted\" Name");
    EXPECT_EQ(value_of(read_dictionary(fixture("Localized.app/Contents/Resources/zh-Hans.lproj/InfoPlist.strings")),
                       "CFBundleDisplayName"),
              "本地化应用");
    EXPECT_EQ(value_of(read_dictionary(fixture("Stem.app/Contents/Resources/en.lproj/InfoPlist.strings")), "CFBundleDisplayName"),
              "Stem");
    EXPECT_EQ(value_of(read_dictionary(fixture("Localized.app/Contents/Resources/de_DE.lproj/InfoPlist.strings")), "CFBundleName"),
              "Lokalisiert");
}

// Since value_of fails on an absent key, expecting nullopt here also proves that the key itself
// was kept.
TEST(Plist, values_that_are_not_strings_are_kept_as_keys_without_text) {
    const auto binary = read_dictionary(fixture("NotAString.app/Contents/Info.plist"));
    EXPECT_EQ(value_of(binary, "CFBundleDisplayName"), std::nullopt);
    const auto ascii = read_dictionary("{ a = (x, y); b = { c = d; }; e = <00ff>; f = g; }");
    EXPECT_EQ(value_of(ascii, "a"), std::nullopt);
    EXPECT_EQ(value_of(ascii, "b"), std::nullopt);
    EXPECT_EQ(value_of(ascii, "e"), std::nullopt);
    EXPECT_EQ(value_of(ascii, "f"), "g");
}

// Covers dictionaries without braces, a key standing alone as its own value, a repeated key whose
// last value wins, and byte order marks for UTF-8 and both UTF-16 orders.
TEST(Plist, ascii_strings_decode_escapes_and_encodings) {
    struct Case {
        std::string document;
        std::string expected;
    };
    // The raw literals pass their backslashes on to the reader. There \101 is octal 65, an A, and
    // the pair D83D DE00 joins into U+1F600, whose UTF-8 form is F0 9F 98 80.
    const std::vector<Case> cases = {
        {R"(k = "a\nb\t\\\"";)", "a\nb\t\\\""},
        {R"(k = "\U00e9\U4e2d";)", "é中"},
        {R"(k = "\Ud83d\Ude00";)", "\xF0\x9F\x98\x80"},
        {R"(k = "\101\102";)", "AB"},
        {"k = 'single';", "single"},
        {"k = bare.value-1/x:y$z+_;", "bare.value-1/x:y$z+_"},
        {"\"k\";", "k"},
        {"{ k = v; k = last; }", "last"},
        {std::string("\xEF\xBB\xBF") + "k = \"bom\";", "bom"},
        {std::string("\xFF\xFE") + std::string("k\0=\0x\0;\0", 8), "x"},
        {std::string("\xFE\xFF") + std::string("\0k\0=\0\"\xD8\x3D\xDE\x00\0\"\0;", 14), "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_of(read_dictionary(c.document), "k"), c.expected) << c.document;
}

TEST(Plist, empty_strings_file_is_an_empty_dictionary) {
    const auto dict = read_dictionary("  /* nothing */ // here\n");
    ASSERT_TRUE(dict.ok()) << dict.error();
    EXPECT_TRUE(dict->empty());
}

TEST(Plist, refuses_malformed_or_hostile_input) {
    // A1 marks an array of one element, and that element is object 0, the array itself.
    const std::string cyclic_array = binary_plist({"\xA1" + ref(0)});
    // D1 marks a dictionary of one entry, key reference first: the key is object 1, the string k,
    // and the value is the dictionary again.
    const std::string cyclic_dict = binary_plist({"\xD1" + ref(1) + ref(0), "\x51k"});
    std::vector<std::string> chain;
    // Object i holds only object i + 1, down to an empty array at 1000. Nothing refers back, so
    // depth alone is at fault.
    for (uint64_t i = 0; i < 1000; ++i) chain.push_back("\xA1" + ref(i + 1));
    chain.push_back("\xA0");
    // Each layer references the next one twice: 2^40 objects once expanded.
    std::vector<std::string> layers;
    // Just 41 objects are stored, and none refers back to an earlier one, so a check for cycles
    // does not stop this.
    for (uint64_t i = 0; i < 40; ++i) layers.push_back("\xA2" + ref(i + 1) + ref(i + 1));
    layers.push_back("\xA0");
    // The key reference names object 7, while the list holds only object 0.
    std::string bad_reference = binary_plist({std::string("\xD1") + ref(7) + ref(0)});
    std::string bad_trailer = binary_plist({"\xD0"});
    // Counted from the end, 24 bytes of counts and positions follow the reference size, which puts
    // it at size - 25.
    bad_trailer[bad_trailer.size() - 25] = 0;  // reference size 0
    // The 600 arrays are all closed again, so the text is well formed and only its depth can be
    // refused.
    const std::string deep_xml = "<?xml version=\"1.0\"?><plist>" + [] {
        std::string s;
        for (int i = 0; i < 600; ++i) s += "<array>";
        for (int i = 0; i < 600; ++i) s += "</array>";
        return s;
    }() + "</plist>";
    const std::string deep_ascii = std::string(600, '(') + std::string(600, ')');

    // Rows hold a label, the expected error fragment and the document. Documents with NUL bytes
    // are given an explicit length, because a plain literal would end at the first NUL. In "\x53"
    // "a\0b" the literal is split so that the a is not read as another hex digit of the escape.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"binary cycle through an array", "reference cycle", cyclic_array},
        {"binary cycle through a dictionary", "reference cycle", cyclic_dict},
        {"binary nesting too deep", "nested too deeply", binary_plist(chain)},
        {"binary shared references expanding without bound", "expands too far", binary_plist(layers)},
        {"binary reference past the objects", "out of range", bad_reference},
        {"binary trailer with a zero reference size", "invalid integer sizes", bad_trailer},
        {"binary list cut short", "too short", "bplist00\xD0"},
        {"binary top level is not a dictionary", "not a dictionary", binary_plist({"\xA0"})},
        {"binary string holding a NUL", "NUL", binary_plist({"\xD1" + ref(1) + ref(2), "\x51k", std::string("\x53" "a\0b", 4)})},
        {"binary key holding a NUL", "NUL", binary_plist({"\xD1" + ref(1) + ref(2), std::string("\x52" "k\0", 3), "\x51v"})},
        {"binary UTF-16 string holding U+0000", "NUL",
         binary_plist({"\xD1" + ref(1) + ref(2), "\x51k", std::string("\x62\0a\0\0", 5)})},
        {"XML string holding a NUL byte", "NUL", std::string("<?xml version=\"1.0\"?><plist><dict><key>k</key><string>a\0b</string></dict></plist>", 81)},
        {"XML character reference to U+0000", "NUL", "<?xml version=\"1.0\"?><plist><dict><key>k&#x000;</key><string>v</string></dict></plist>"},
        {"XML nesting too deep", "nested too deeply", deep_xml},
        {"XML comment never closed", "unterminated XML comment", "<?xml version=\"1.0\"?><plist><!-- <dict>"},
        {"XML top level is not a dictionary", "not a dictionary", "<?xml version=\"1.0\"?><plist><string>x</string></plist>"},
        {"XML malformed", "malformed XML", "<?xml version=\"1.0\"?><plist><dict><key>a</key>"},
        {"ASCII nesting too deep", "nesting too deep", "k = " + deep_ascii + ";"},
        {"ASCII string never closed", "unterminated string", "k = \"abc;"},
        {"ASCII entry without ';'", "unexpected character", "{ k = v }"},
        {"ASCII data with an odd digit count", "odd number of hex digits", "{ k = <abc>; }"},
        {"ASCII top level is an array", "not a dictionary", "(a, b)"},
        {"ASCII top level is a string", "not a dictionary", "\"just text\""},
        {"ASCII data after the dictionary", "data after", "{ k = v; } extra"},
        {"text that is not UTF-8", "not valid UTF-8", "k = \"\xC3\x28\";"},
        {"unpaired surrogate escape", "unpaired", R"(k = "\Ud800";)"},
        {"unpaired UTF-16 surrogate", "unpaired", std::string("\xFF\xFE") + std::string("\x00\xD8", 2)},
        {"UTF-16 of odd length", "odd length", "\xFF\xFEk"},
    };
    for (const auto& [what, reason, document] : cases) {
        const auto dict = read_dictionary(document);
        // Stops at the first document that is accepted, since there would be no error to read from
        // it.
        ASSERT_FALSE(dict.ok()) << what;
        EXPECT_NE(dict.error().find(reason), std::string::npos) << what << ": " << dict.error();
    }
}

}  // namespace
}  // namespace norvex::plist
