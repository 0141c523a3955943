/*
 * Checks the readers and writers of the journal records: single values, the runtime record, the
 * display lease, the recovery scope and JSON read with a file's own cap. The usual pattern is to
 * take one valid text or record, change one thing in it and compare the error code, where an empty
 * code means success. Valid records are also written and read back, and the written text is
 * compared byte for byte in several places, so member order and number format are part of what is
 * tested. The lease fixture has the same outputs as the runtime text, which lets one test compare
 * the two.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "display/journals/display_lease.h"
#include "display/journals/journal_values.h"
#include "display/journals/process_identity_record.h"
#include "display/journals/recovery_scope.h"
#include "display/journals/runtime_record.h"
#include "foundation/text/json.h"

namespace host {
namespace {

// Turns the outcome of a call into a text that tables can compare: the message of a standard
// exception, or "" when nothing was thrown. A message that is itself empty would therefore look
// like success.
std::string journalRecordsErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(JournalValuesTest, ValidatorsAndReaders) {
    EXPECT_TRUE(isRootDisplayInstanceId("ROOT\\DISPLAY\\0000"));
    EXPECT_TRUE(isRootDisplayInstanceId("ROOT\\DISPLAY\\ABCDEF01"));
    // Three and nine digits fall outside the accepted length, while four and eight above pass; the
    // prefix must be in upper case and "g" is no hexadecimal digit.
    for (const char* bad : {"root\\display\\0000", "ROOT\\DISPLAY\\000", "ROOT\\DISPLAY\\000000000",
                            "ROOT\\DISPLAY\\00g0", "ROOT\\DISPLAY\\"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isRootDisplayInstanceId(bad));
    }
    // One text with a lower-case letter, an upper-case letter, digits and the accepted
    // punctuation, so dropping one of these from the allowed set shows up here.
    EXPECT_TRUE(isJournalIdentifier("aZ09._:-"));
    EXPECT_FALSE(isJournalIdentifier(""));
    EXPECT_FALSE(isJournalIdentifier(std::string(129, 'a')));
    EXPECT_FALSE(isJournalIdentifier("a/b"));
    EXPECT_FALSE(isJournalIdentifier("a b"));
    // A digest has one spelling, 64 lower-case digits, so equal digests are equal texts.
    EXPECT_TRUE(isSha256Hex(std::string(64, 'f')));
    EXPECT_FALSE(isSha256Hex(std::string(64, 'F')));
    EXPECT_FALSE(isSha256Hex(std::string(63, 'f')));

    // The range asked for is 1 to 4294967294: 0 lies just below it, 4294967295 just above, and 2.5
    // lies inside but is not whole.
    for (double bad : {0.0, 4294967295.0, 2.5}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(journalRecordsErrorOf([&] { readJournalInteger(Json(bad), 1, 4294967294u); }), "native_stream_journal_invalid");
    }
    struct Decimal {
        const char* text;
        bool valid;
    };
    // A decimal text has exactly one form for a number, so leading zeros, "-0", a plus sign and an
    // exponent are refused although they name a value in range. 9223372036854775808 is one more
    // than INT64_MAX and must be refused, not wrapped.
    for (const Decimal& d : {Decimal{"7", true}, Decimal{"-7", true}, Decimal{"007", false}, Decimal{"-0", false},
                             Decimal{"+7", false}, Decimal{"", false}, Decimal{"9223372036854775808", false},
                             Decimal{"1e3", false}}) {
        SCOPED_TRACE(d.text);
        EXPECT_EQ(journalRecordsErrorOf([&] { readJournalDecimal(Json(d.text), INT64_MIN, INT64_MAX); }),
                  d.valid ? "" : "native_baseline_invalid");
    }
    // The value 7 is in range, but the reader wants a string and does not convert a JSON number.
    EXPECT_EQ(journalRecordsErrorOf([] { readJournalDecimal(Json(7), 0, 10); }), "native_baseline_invalid");

    // The creation value has 13 hexadecimal digits, so the text shows the padding with zeros to
    // 16.
    const NativeStreamProcessIdentity identity{42, 0x1d2c3b4a59687};
    EXPECT_EQ(processIdentityJson(identity), R"({"pid":42,"created":"0001d2c3b4a59687"})");
    EXPECT_EQ(readProcessIdentity(parseControlJson(processIdentityJson(identity))), identity);
    // In turn: a process id of 0, one of 4294967295, upper-case digits, a number in place of the
    // text, and a member too many.
    for (const char* bad : {R"({"pid":0,"created":"0001d2c3b4a59687"})", R"({"pid":4294967295,"created":"0001d2c3b4a59687"})",
                            R"({"pid":1,"created":"0001D2C3B4A59687"})", R"({"pid":1,"created":1})",
                            R"({"pid":1,"created":"0001d2c3b4a59687","x":0})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(journalRecordsErrorOf([&] { readProcessIdentity(parseControlJson(bad)); }), "native_stream_journal_invalid");
    }
}

// Exactly the text the writer produces, down to member order and spacing, since one test compares
// it byte for byte. Other cases are cut from it by text replacement, so changing a value here can
// break their search texts.
constexpr const char* kRuntime =
    R"({"schema":2,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","generation":7,"phase":"changing","baselineSha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","outputs":[{"id":"0","width":1920,"height":1080},{"id":"1","width":1280,"height":720}]})";

// Replaces the first occurrence only. A search text that is missing throws, because a case that
// changed nothing would otherwise test the unmodified fixture; inside journalRecordsErrorOf that
// message shows up as a wrong error code.
std::string journalRecordsReplaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture has no " + from);
    return text.replace(at, from.size(), to);
}

TEST(RuntimeRecordTest, CanonicalTextRoundTrips) {
    const NativeDisplayRuntimeRecord record = parseNativeDisplayRuntime(kRuntime);
    EXPECT_EQ(record.generation, 7u);
    EXPECT_EQ(nativeDisplayRuntimeJson(record), kRuntime);
    // Schema 1 has no digest and is written back as schema 2.
    const std::string schema1 = R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","generation":1.0,"phase":"stable","outputs":[{"id":"0","width":1920,"height":1080}]})";
    // The generation is given as 1.0 and comes back as 1: the reader goes by the number's value,
    // and the writer has one form for it.
    const NativeDisplayRuntimeRecord old = parseNativeDisplayRuntime(schema1);
    EXPECT_EQ(nativeDisplayRuntimeJson(old),
              R"({"schema":2,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","generation":1,"phase":"stable","baselineSha256":"","outputs":[{"id":"0","width":1920,"height":1080}]})");
}

TEST(RuntimeRecordTest, EdgeTable) {
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Fills up with spaces before a string value, where JSON ignores them: 4096 minus the
    // fixture's length are added, so the text is exactly 4096 bytes. One more space gives the
    // refused 4097.
    const std::string padded = journalRecordsReplaced(kRuntime, "\"ROOT", std::string(4096 - std::string(kRuntime).size(), ' ') + "\"ROOT");
    // The phase decides about the digest: "changing" and "recovery" are accepted with one,
    // "stable" and "stopped" are refused with one, and "starting" passes with an empty one. Schema
    // 2 must have the member even when it is empty, schema 1 must not. Members may come in another
    // order, but an unknown one is refused. The digest cases search for the closing quote as well,
    // so they change the last of its 64 digits.
    const Case cases[] = {
        {"empty", "", false},
        {"exactly 4096 bytes", padded, true},
        {"4097 bytes", journalRecordsReplaced(padded, "\"ROOT", " \"ROOT"), false},
        {"schema 1 with a digest", journalRecordsReplaced(kRuntime, "\"schema\":2", "\"schema\":1"), false},
        {"schema 2 without a digest", journalRecordsReplaced(kRuntime, "\"baselineSha256\":\"" + digest + "\",", ""), false},
        {"digest as a number", journalRecordsReplaced(kRuntime, "\"" + digest + "\"", "1"), false},
        {"stable with a digest", journalRecordsReplaced(kRuntime, "changing", "stable"), false},
        {"stopped with a digest", journalRecordsReplaced(kRuntime, "changing", "stopped"), false},
        {"recovery with a digest", journalRecordsReplaced(kRuntime, "changing", "recovery"), true},
        {"starting without a digest", journalRecordsReplaced(journalRecordsReplaced(kRuntime, digest, ""), "changing", "starting"), true},
        {"upper-case digest", journalRecordsReplaced(kRuntime, "0123456789abcdef\"", "0123456789abcdeF\""), false},
        {"63-digit digest", journalRecordsReplaced(kRuntime, "0123456789abcdef\"", "0123456789abcde\""), false},
        {"ids out of order", journalRecordsReplaced(journalRecordsReplaced(kRuntime, "\"id\":\"0\"", "\"id\":\"x\""), "\"id\":\"1\"", "\"id\":\"0\""), false},
        {"no outputs", journalRecordsReplaced(kRuntime, R"({"id":"0","width":1920,"height":1080},{"id":"1","width":1280,"height":720})", ""), false},
        {"three outputs", journalRecordsReplaced(kRuntime, "720}]", R"(720},{"id":"2","width":1280,"height":720}])"), false},
        {"odd width", journalRecordsReplaced(kRuntime, "1920", "1921"), false},
        {"height 178", journalRecordsReplaced(kRuntime, "1080", "178"), false},
        {"width 319", journalRecordsReplaced(kRuntime, "1920", "319"), false},
        {"generation 0", journalRecordsReplaced(kRuntime, "\"generation\":7", "\"generation\":0"), false},
        {"generation 4294967296", journalRecordsReplaced(kRuntime, "\"generation\":7", "\"generation\":4294967296"), false},
        {"generation 1.5", journalRecordsReplaced(kRuntime, "\"generation\":7", "\"generation\":1.5"), false},
        {"generation 1e3", journalRecordsReplaced(kRuntime, "\"generation\":7", "\"generation\":1e3"), true},
        {"another member order", journalRecordsReplaced(journalRecordsReplaced(kRuntime, "\"schema\":2,", ""), "\"outputs\"", "\"schema\":2,\"outputs\""), true},
        {"an eighth member", journalRecordsReplaced(kRuntime, "\"schema\":2,", "\"schema\":2,\"x\":1,"), false},
        {"lower-case device prefix", journalRecordsReplaced(kRuntime, "ROOT", "root"), false},
        {"another provider", journalRecordsReplaced(kRuntime, "1.6.4", "1.6.5"), false},
        {"unknown phase", journalRecordsReplaced(kRuntime, "changing", "paused"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever is wrong with the text, the reader reports the same code, so the case name in
        // the trace is what tells failures apart.
        const std::string error = journalRecordsErrorOf([&] { parseNativeDisplayRuntime(c.text); });
        EXPECT_EQ(error, c.valid ? "" : "native_display_journal_invalid");
    }
    // The writer checks the record too: a digest kept in the "stable" phase is refused before any
    // text is returned.
    NativeDisplayRuntimeRecord stable = parseNativeDisplayRuntime(kRuntime);
    stable.phase = "stable";
    EXPECT_EQ(journalRecordsErrorOf([&] { nativeDisplayRuntimeJson(stable); }), "native_display_journal_invalid");
    // Removes the first fault, so the error that follows comes from the two outputs both having id
    // "0".
    stable.baselineSha256.clear();
    stable.outputs[1].id = "0";
    EXPECT_EQ(journalRecordsErrorOf([&] { nativeDisplayRuntimeJson(stable); }), "native_display_journal_invalid");
}

// Both targets lie on one adapter and differ in the target number, 7 and 8. Ids and sizes equal
// those of the runtime fixture; the generation, 3 against 7, does not.
NativeDisplayLease twoTargetLease() {
    NativeDisplayLease lease;
    lease.servicePid = 4242;
    lease.generation = 3;
    lease.targets = {{"0", 0x1234, -1, 7, 1920, 1080}, {"1", 0x1234, -1, 8, 1280, 720}};
    return lease;
}

TEST(DisplayLeaseTest, InvariantsOfTheWriter) {
    struct Case {
        const char* name;
        std::function<void(NativeDisplayLease&)> change;
        bool valid;
    };
    // Ids count up from "0", so a single target with id "1" is refused as much as a swapped or
    // repeated pair. The sizes 318 and 178 are even, so it is not oddness that rules them out. A
    // target is identified by adapter and number together: 7 twice on one adapter is a duplicate,
    // but 7 on an adapter with another low part is a different target.
    const Case cases[] = {
        {"as built", [](NativeDisplayLease&) {}, true},
        {"service pid 0", [](NativeDisplayLease& l) { l.servicePid = 0; }, false},
        {"generation 0", [](NativeDisplayLease& l) { l.generation = 0; }, false},
        {"no targets", [](NativeDisplayLease& l) { l.targets.clear(); }, false},
        {"three targets", [](NativeDisplayLease& l) { l.targets.push_back({"2", 1, 0, 9, 640, 480}); }, false},
        {"ids 1 then 0", [](NativeDisplayLease& l) { std::swap(l.targets[0].id, l.targets[1].id); }, false},
        {"ids 0 then 0", [](NativeDisplayLease& l) { l.targets[1].id = "0"; }, false},
        {"single target id 1", [](NativeDisplayLease& l) { l.targets.pop_back(); l.targets[0].id = "1"; }, false},
        {"1921 x 1080", [](NativeDisplayLease& l) { l.targets[0].width = 1921; }, false},
        {"318 x 1080", [](NativeDisplayLease& l) { l.targets[0].width = 318; }, false},
        {"1920 x 178", [](NativeDisplayLease& l) { l.targets[0].height = 178; }, false},
        {"65536 x 65536", [](NativeDisplayLease& l) { l.targets[0].width = l.targets[0].height = 65536; }, false},
        {"same adapter and target", [](NativeDisplayLease& l) { l.targets[1].target = 7; }, false},
        {"same target on another adapter", [](NativeDisplayLease& l) { l.targets[1].target = 7; l.targets[1].adapterLow = 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh lease for each case, as the changes edit it in place.
        NativeDisplayLease lease = twoTargetLease();
        c.change(lease);
        EXPECT_EQ(journalRecordsErrorOf([&] { nativeDisplayLeaseJson(lease); }), c.valid ? "" : "native_stream_journal_invalid");
    }
}

TEST(DisplayLeaseTest, ParsesWhatItWrites) {
    const NativeDisplayLease lease = twoTargetLease();
    const std::string text = nativeDisplayLeaseJson(lease);
    // The text puts the high part of the adapter before the low part, the reverse of the order in
    // the initialisers above; 4660 is 0x1234.
    EXPECT_EQ(text,
              R"({"servicePid":4242,"generation":3,"targets":[{"id":"0","adapterHigh":-1,"adapterLow":4660,"target":7,"width":1920,"height":1080},{"id":"1","adapterHigh":-1,"adapterLow":4660,"target":8,"width":1280,"height":720}]})");
    EXPECT_EQ(parseNativeDisplayLease(parseControlJson(text)), lease);
    // The changes are an unknown member, an id given as a number, 2147483648, which is one more
    // than a signed 32-bit value holds, and 4294967296, one more than an unsigned one holds.
    // Out-of-range numbers are refused, not cut to size. The long search text is needed to reach
    // the second target, as both have the same adapter.
    for (const auto& change : std::vector<std::pair<std::string, std::string>>{
             {"\"height\":720}", "\"height\":720,\"x\":0}"},
             {"\"id\":\"1\"", "\"id\":1"},
             {"\"adapterHigh\":-1,\"adapterLow\":4660,\"target\":8", "\"adapterHigh\":2147483648,\"adapterLow\":4660,\"target\":8"},
             {"4242", "4294967296"}}) {
        SCOPED_TRACE(change.second);
        EXPECT_EQ(journalRecordsErrorOf([&] { parseNativeDisplayLease(parseControlJson(journalRecordsReplaced(text, change.first, change.second))); }),
                  "native_stream_journal_invalid");
    }
    // A height of 722 is still valid, so the comparison answers false; the invalid generation 0
    // further down makes it throw instead. A caller must not take an exception for "different".
    NativeDisplayLease taller = lease;
    taller.targets[1].height = 722;
    EXPECT_FALSE(sameDisplayLease(lease, taller));
    EXPECT_TRUE(sameDisplayLease(lease, twoTargetLease()));
    taller.generation = 0;
    EXPECT_EQ(journalRecordsErrorOf([&] { sameDisplayLease(lease, taller); }), "native_stream_journal_invalid");

    // The fixtures differ in generation, so it is aligned first; then the match holds until one
    // output is missing.
    NativeDisplayRuntimeRecord runtime = parseNativeDisplayRuntime(kRuntime);
    runtime.generation = 3;
    EXPECT_TRUE(leaseMatchesRuntime(runtime, lease));
    runtime.outputs.pop_back();
    EXPECT_FALSE(leaseMatchesRuntime(runtime, lease));
}

// The second entry has different source and target adapters and different paths for them, so
// mixing up the two sides while writing or reading would not go unnoticed.
NativeRecoveryScope scopeWithTwoForeign() {
    NativeRecoveryScope scope;
    scope.session = 2;
    scope.logon = std::string(64, 'c');
    scope.tick = 5000;
    scope.foreign = {{1, -1, 1, -1, 0, 10, 3, "\\\\?\\PCI#A", "\\\\?\\PCI#A", "\\\\?\\DISPLAY#M1", true},
                     {1, -1, 2, 0, 1, 11, 4, "\\\\?\\PCI#A", "\\\\?\\PCI#B", "\\\\?\\DISPLAY#M2", true}};
    return scope;
}

TEST(RecoveryScopeTest, TextAndParser) {
    const NativeRecoveryScope scope = scopeWithTwoForeign();
    const std::string text = recoveryScopeJson(scope);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. The tick is written as a string, not as a number.
    EXPECT_EQ(text.rfind(R"({"session":2,"logon":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","tick":"5000","foreign":[)", 0), 0u);
    EXPECT_NE(text.find(R"({"sourceAdapterHigh":-1,"sourceAdapterLow":1,"source":0,"targetAdapterHigh":-1,)"), std::string::npos);
    EXPECT_EQ(parseRecoveryScope(parseControlJson(text)), scope);
    struct Case {
        std::string from, to;
        const char* error;
    };
    // A bad tick carries the code of the decimal reader, "native_baseline_invalid", and the other
    // faults that of the scope. The bracket after "complete" in the search text picks the last
    // entry, since the first is followed by a comma.
    const Case cases[] = {
        {"\"session\":2", "\"session\":2,\"x\":1", "native_recovery_scope_invalid"},
        {"\"session\":2", "\"session\":0", "native_recovery_scope_invalid"},
        {"\"session\":2", "\"session\":4294967295", "native_recovery_scope_invalid"},
        {"\"tick\":\"5000\"", "\"tick\":5000", "native_baseline_invalid"},
        {"\"tick\":\"5000\"", "\"tick\":\"0\"", "native_baseline_invalid"},
        {"\"complete\":true}]", "\"complete\":\"true\"}]", "native_recovery_scope_invalid"},
        {",\"complete\":true}]", "}]", "native_recovery_scope_invalid"},
        {"\"connector\":4", "\"connector\":4294967296", "native_recovery_scope_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        EXPECT_EQ(journalRecordsErrorOf([&] { parseRecoveryScope(parseControlJson(journalRecordsReplaced(text, c.from, c.to))); }), c.error);
    }
    NativeRecoveryScope many = scope;
    // Grows the list from 2 to 65 entries by repeating the first. The lambda runs the writer and
    // the parser, so the refusal may come from either.
    many.foreign.resize(65, scope.foreign[0]);
    EXPECT_EQ(journalRecordsErrorOf([&] { parseRecoveryScope(parseControlJson(recoveryScopeJson(many))); }),
              "native_recovery_scope_invalid");
}

TEST(RecoveryScopeTest, MatchesAndEquivalence) {
    const NativeRecoveryScope earlier = scopeWithTwoForeign();
    NativeRecoveryScope later = earlier;
    EXPECT_TRUE(earlier.matches(later));
    // The relation has a direction: the argument's tick may equal or exceed that of the scope
    // asked, so 5000 matches 5010, while 4999 is refused and 5010 does not match 5000.
    later.tick = earlier.tick - 1;
    EXPECT_FALSE(earlier.matches(later));
    later.tick = earlier.tick + 10;
    EXPECT_TRUE(earlier.matches(later));
    EXPECT_FALSE(later.matches(earlier));
    // A logon with an upper-case letter does not match even itself, so equality of the fields is
    // not enough for a match.
    NativeRecoveryScope upper = earlier;
    upper.logon[0] = 'C';
    EXPECT_FALSE(upper.matches(upper));

    // At this point the later scope also has a tick of 5010, so equivalence ignores both the order
    // of the entries and the difference in ticks.
    std::swap(later.foreign[0], later.foreign[1]);
    EXPECT_TRUE(earlier.equivalent(later));
    later.foreign[0].connector = 9;
    EXPECT_FALSE(earlier.equivalent(later));
    // Starts again from the unchanged scope, so the incomplete entry is the one difference.
    later = earlier;
    later.foreign[1].complete = false;
    EXPECT_FALSE(earlier.equivalent(later));
    later = earlier;
    // Two equal entries make a scope that is not equivalent even to itself; the comparison cannot
    // be assumed to be reflexive.
    later.foreign[1] = later.foreign[0];
    EXPECT_FALSE(later.equivalent(later));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(JournalJsonTest, ReceiptsAreParsedWithTheirFilesCap) {
    // A cancel receipt carries a profile and a baseline text: well over the control bound.
    const std::string receipt =
        "{\"profileBefore\":\"" + std::string(35000, 'p') + "\",\"baseline\":\"" + std::string(35000, 'b') + "\"}";
    // The two texts of 35000 and the JSON around them must exceed 70000, or the cap of 70000
    // tested below would not be crossed.
    ASSERT_GT(receipt.size(), 70000u);
    EXPECT_EQ(journalRecordsErrorOf([&] { parseControlJson(receipt); }), "Control JSON exceeds bounds");
    const Json parsed = parseJournalJson(receipt, 131072);
    EXPECT_EQ(jsonString(&jsonMember(&parsed, "baseline")).size(), 35000u);
    EXPECT_EQ(journalRecordsErrorOf([&] { parseJournalJson(receipt, 70000); }), "Control JSON exceeds bounds");
    // The different message shows that the size was accepted and that the text after the object is
    // the fault. A line end after it is allowed, as the next check shows.
    EXPECT_EQ(journalRecordsErrorOf([&] { parseJournalJson(receipt + " x", 131072); }), "Invalid control JSON");
    EXPECT_EQ(journalRecordsErrorOf([&] { parseJournalJson(receipt + "\r\n", 131072); }), "");
    // 80000 brackets stay below the cap of 131072, so size is not the reason here. The outcome
    // must equal that of a short nested text under the control parser: a larger cap does not bring
    // a different answer for deep nesting.
    EXPECT_EQ(journalRecordsErrorOf([&] { parseJournalJson(std::string(40000, '[') + std::string(40000, ']'), 131072); }),
              journalRecordsErrorOf([] { parseControlJson("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"); }));
}

}  // namespace
}  // namespace host
