// The string enums: the JavaScript faces of the status document's enums, with the same texts.
#include "registry.hpp"

namespace norvex::addon {
namespace {

const EnumExport search_platform("SearchPlatform", {{"Win32", "win32"}, {"Darwin", "darwin"}});

const EnumExport search_elevation("SearchElevation",
                                  {{"RequiredForFastPath", "required-for-fast-path"}, {"NotRequired", "not-required"}});

const EnumExport search_lifecycle("SearchLifecycle", {{"Stopped", "stopped"},
                                                      {"Starting", "starting"},
                                                      {"Building", "building"},
                                                      {"Ready", "ready"},
                                                      {"Degraded", "degraded"},
                                                      {"Stopping", "stopping"},
                                                      {"Failed", "failed"}});

const EnumExport search_target_kind("SearchTargetKind", {{"Volume", "volume"}, {"Root", "root"}});

const EnumExport search_freshness_mode("SearchFreshnessMode",
                                       {{"ContinuousUsn", "continuous-usn"}, {"Snapshot", "snapshot"}});

const EnumExport search_freshness_phase("SearchFreshnessPhase", {{"Inactive", "inactive"},
                                                                 {"Initializing", "initializing"},
                                                                 {"Watching", "watching"},
                                                                 {"CatchingUp", "catching-up"},
                                                                 {"Compacting", "compacting"},
                                                                 {"Degraded", "degraded"},
                                                                 {"NotApplicable", "not-applicable"}});

const EnumExport search_status_reason_code("SearchStatusReasonCode",
                                           {{"Permission", "permission"},
                                            {"JournalGap", "journal-gap"},
                                            {"VolumeChanged", "volume-changed"},
                                            {"CheckpointInvalid", "checkpoint-invalid"},
                                            {"StorageFull", "storage-full"},
                                            {"CorruptState", "corrupt-state"},
                                            {"Io", "io"},
                                            {"InitialBuildFailed", "initial-build-failed"},
                                            {"UnsupportedCapability", "unsupported-capability"},
                                            {"Unknown", "unknown"}});

}  // namespace
}  // namespace norvex::addon
