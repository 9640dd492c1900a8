/*
 * Fixes the JSON contract between the host and the courier in both directions. Decoding is tested
 * for which requests are accepted and for values arriving unaltered, encoding by comparing
 * complete texts, so that key order and number format count as well. The last test hands unusable
 * files to the real program and expects an error object each time, with the store left alone.
 */
#include <gtest/gtest.h>

#include "agenda-courier/courier.hpp"
#include "courier_run.hpp"
#include "agenda-courier/payload.hpp"

namespace norvex::agenda {
namespace {

using testing::run_courier_process;

// The optional fields are all left out. The alarms list is required even when it is empty, as the
// second row of the table below shows.
constexpr std::string_view kMinimalSave = R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":[]})";

// Null counts as no value, so it passes for the optional eventId and notes but fails for alarms.
// An optional field that is present must still have the right type. Unknown keys are ignored at
// the top and inside an alarm, but a repeated key makes the request invalid. 9223372036854775808
// is one past the largest int64_t and is refused.
TEST(AgendaPayload, save_request_decoding_follows_required_optional_and_null_rules) {
    struct Case {
        std::string json;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {std::string(kMinimalSave), true},
        {R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0})", false},                  // alarms required
        {R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":null})", false},    // null is no value
        {R"({"title":"t","isAllDay":false,"startAt":"0","endAt":0,"alarms":[]})", false},    // wrong type
        {R"({"title":"t","isAllDay":false,"startAt":1.5,"endAt":0,"alarms":[]})", false},    // not an integer
        {R"({"title":"t","isAllDay":false,"startAt":9223372036854775808,"endAt":0,"alarms":[]})", false},
        {R"({"title":"t","isAllDay":0,"startAt":0,"endAt":0,"alarms":[]})", false},
        {R"({"eventId":null,"notes":null,"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":[]})", true},
        {R"({"eventId":7,"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":[]})", false},  // optional, wrong type
        {R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":[],"extra":{"x":[1]}})", true},
        {R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":[{"triggerMinutesBefore":"15"}]})", false},
        {R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":[{"absoluteTriggerAt":1.5}]})", false},
        {R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":[{"unknown":1}]})", true},
        {R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":{}})", false},
        {R"([])", false},
        {R"({"title":"t","title":"u","isAllDay":false,"startAt":0,"endAt":0,"alarms":[]})", false},
    };
    for (const Case& c : cases) {
        auto request = decode_save_request(c.json);
        // The comparison can also fail on an unexpected success, so the message asks for error()
        // only when there is one.
        EXPECT_EQ(request.ok(), c.decodes) << c.json << (request.ok() ? "" : "\n" + request.error());
    }
}

// Decoding neither trims nor interprets: blank ids, padded titles and both ends of the int64_t
// range come through as sent. Trimming belongs to the save itself, which needs to tell an empty
// text from an absent one, as with notes and location here.
TEST(AgendaPayload, save_request_keeps_values_as_given) {
    auto request = decode_save_request(
        R"({"eventId":"  ","title":" T ","notes":"","isAllDay":true,"startAt":-9223372036854775808,)"
        R"("endAt":9223372036854775807,"timezone":"Asia/Shanghai","recurrenceRule":"FREQ=DAILY",)"
        R"("alarms":[{"action":"x","triggerMinutesBefore":2.5,"absoluteTriggerAt":-1,"description":"d"},{}]})");
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->event_id, "  ");
    EXPECT_EQ(request->title, " T ");
    EXPECT_EQ(request->notes, "");
    EXPECT_EQ(request->location, std::nullopt);
    EXPECT_TRUE(request->is_all_day);
    EXPECT_EQ(request->start_at, INT64_MIN);
    EXPECT_EQ(request->end_at, INT64_MAX);
    ASSERT_EQ(request->alarms.size(), 2u);
    EXPECT_EQ(request->alarms[0].trigger_minutes_before, 2.5);
    EXPECT_EQ(request->alarms[0].absolute_trigger_at, -1);
    EXPECT_FALSE(request->alarms[1].trigger_minutes_before.has_value());
}

TEST(AgendaPayload, delete_request_needs_only_its_id) {
    auto with_extra = decode_delete_request(R"({"eventId":" e1 ","reason":"x"})");
    ASSERT_TRUE(with_extra.ok());
    EXPECT_EQ(with_extra->event_id, " e1 ");
    auto missing = decode_delete_request(R"({"id":"e1"})");
    ASSERT_FALSE(missing.ok());
    // The message has to name the absent key, so that the host's log shows which field was wrong.
    EXPECT_NE(missing.error().find("eventId"), std::string::npos) << missing.error();
}

// Optional fields without a value disappear from the output and are not written as null. Whole
// doubles are printed without a fraction, so 15.0 gives 15 and 0.5 stays 0.5.
TEST(AgendaPayload, results_leave_out_optional_fields_and_keep_key_order) {
    EventPayload event;
    event.id = "e";
    event.calendar_title = "c";
    event.title = "t";
    event.start_at = -1;
    event.end_at = 1;
    event.alarms.push_back(AlarmPayload{std::nullopt, 15.0, std::nullopt, std::nullopt});
    event.alarms.push_back(AlarmPayload{std::nullopt, 0.5, 7, std::nullopt});
    auto saved = encode_action(ActionPayload{"granted", std::nullopt, event, std::nullopt});
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(*saved,
              R"({"permissionState":"granted","event":{"id":"e","calendarTitle":"c","title":"t","startAt":-1,"endAt":1,)"
              R"("isAllDay":false,"alarms":[{"triggerMinutesBefore":15},{"triggerMinutesBefore":0.5,"absoluteTriggerAt":7}]}})");

    // The negative zero must come out as plain 0. A radius of 0 is a value and is written, while
    // the missing title of the location is left out.
    event.structured_location = StructuredLocationPayload{std::nullopt, 0.0, GeoPointPayload{31.5, -0.0}};
    event.geo = GeoPointPayload{31.5, 121.25};
    event.recurrence_rule = "FREQ=DAILY";
    // Set last on purpose of the check below: calendarId still comes second in the output, so the
    // order is that of the encoder and not of the assignments.
    event.calendar_id = "cid";
    auto snapshot = encode_snapshot(SnapshotPayload{"granted", std::nullopt, {event}});
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(*snapshot,
              R"({"permissionState":"granted","events":[{"id":"e","calendarId":"cid","calendarTitle":"c","title":"t",)"
              R"("startAt":-1,"endAt":1,"isAllDay":false,"structuredLocation":{"radiusMeters":0,"geo":{"latitude":31.5,)"
              R"("longitude":0}},"geo":{"latitude":31.5,"longitude":121.25},"alarms":[{"triggerMinutesBefore":15},)"
              R"({"triggerMinutesBefore":0.5,"absoluteTriggerAt":7}],"recurrenceRule":"FREQ=DAILY"}]})");
}

// The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD. The host can then parse the
// message whatever the cause quotes.
TEST(AgendaPayload, error_object_holds_exactly_state_and_message) {
    EXPECT_EQ(error_object("calendar_event_title_required"),
              R"({"permissionState":"unknown","errorMessage":"calendar_event_title_required"})");
    // A cause that quotes input bytes still gives a valid object.
    EXPECT_EQ(error_object("last read: '\xFF'"), R"({"permissionState":"unknown","errorMessage":"last read: '�'"})");
}

// Each path goes through a complete save-event run. Files that cannot be read or are too large
// report a read error, and files that are read but hold bad text report a parse error.
TEST(AgendaPayload, unusable_payload_files_are_error_objects) {
    norvex::testing::ScratchDir dir;
    const std::string store = testing::write_store(
        dir, R"({"authorizationStatus":3,"calendars":[{"id":"c","title":"C"}],"defaultCalendarId":"c"})");
    std::filesystem::create_directories(dir / "a-directory");
    std::string deep;
    // 5000 open brackets nest far deeper than a request needs. The run must end with a parse error
    // and not exhaust the stack.
    for (int i = 0; i < 5000; ++i) deep += "[";
    // Apart from its size this is a valid request, since unknown keys such as pad are ignored.
    // Only the limit can be the reason for refusing it.
    std::string oversized = R"({"title":"t","isAllDay":false,"startAt":0,"endAt":0,"alarms":[],"pad":")";
    // The padding alone is as long as the limit, so the text around it takes the file over.
    oversized += std::string(kMaxPayloadBytes, 'x') + "\"}";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing.json", "读取请求文件失败: "},
        {dir / "a-directory", "读取请求文件失败: "},
        {dir.write("latin1.json", "{\"title\":\"caf\xE9\",\"isAllDay\":false,\"startAt\":0,\"endAt\":0,\"alarms\":[]}"),
         "解析 JSON 失败: "},
        {dir.write("text.json", "title=lunch"), "解析 JSON 失败: "},
        {dir.write("empty.json", ""), "解析 JSON 失败: "},
        {dir.write("deep.json", deep), "解析 JSON 失败: "},
        {dir.write("oversized.json", oversized), "读取请求文件失败: 文件超过 16 MiB 上限"},
    };
    const std::string before = *sys::read_file(store);
    for (const auto& [path, message] : cases) {
        const auto run = run_courier_process(dir, store, {"--command", "save-event", "--payload-file", path});
        EXPECT_EQ(run.exit_status, 3) << path;
        EXPECT_EQ(run.out, "") << path;
        EXPECT_TRUE(run.err.starts_with(R"({"permissionState":"unknown","errorMessage":")" + message)) << path << "\n" << run.err;
        // The prefix check above says nothing about the rest of the text, so the whole of stderr
        // must also parse as JSON, even for the file with the stray 0xE9 byte.
        EXPECT_TRUE(json::parse(run.err).ok()) << run.err;
    }
    EXPECT_EQ(*sys::read_file(store), before);
}

}  // namespace
}  // namespace norvex::agenda
