/*
 * Converts an UpgradeState to the upgrade service's messages and back. The Fill helpers turn each
 * map into a repeated field in key order and store the key as the entry's name; the Read helpers
 * take that name as the key again. Reading inserts with try_emplace, so it adds to what the state
 * already holds and the first entry under a name stays. A round trip does not restore everything:
 * tool errors, enabled runtimes and the program's display name are not written.
 */
#include "torvy/cli/upgrade/upgrade_state.h"

#include <utility>

#include "torvy/cli/upgrade/proto/v1/upgrade.pb.h"

namespace torvy::cli {
namespace {

namespace upgrade_pb = upgrade::proto::v1;

// The message's `name` is the caller's: it is the map key.
void FillUpgradeEntry(const UpgradeState::UpgradeEntry& entry,
                      upgrade_pb::UpgradeEntry& out) {
  // An unset optional leaves its field absent rather than empty, which lets ReadUpgradeEntry()
  // tell a missing version from an empty one.
  if (entry.current) out.set_current(*entry.current);
  if (entry.latest) out.set_latest(*entry.latest);
  if (entry.display_name) out.set_display_name(*entry.display_name);
}

void FillEntries(
    const UpgradeState::Map<UpgradeState::UpgradeEntry>& packages,
    google::protobuf::RepeatedPtrField<upgrade_pb::UpgradeEntry>& out) {
  for (const auto& [name, package] : packages) {
    upgrade_pb::UpgradeEntry* element = out.Add();
    FillUpgradeEntry(package, *element);
    // The name comes from the map key, as FillUpgradeEntry() leaves it unset.
    element->set_name(name);
  }
}

void FillUpgradeLinterEntry(const UpgradeState::LinterUpgradeEntry& entry,
                            upgrade_pb::UpgradeLinterEntry& out) {
  // Asking for the mutable submessage creates it, so it is present even when the entry has no
  // versions. FillLinters() puts the name into it afterwards.
  FillUpgradeEntry(entry.linter, *out.mutable_linter());
  // A copied file supersedes the configuration it was named after.
  if (entry.config_file) {
    // With both a file and a name set, only the path is sent, so a state read back from the
    // message has no `config_name`.
    out.set_config_file(entry.config_file->string());
  } else if (entry.config_name) {
    out.set_config_name(*entry.config_name);
  }
  FillEntries(entry.packages, *out.mutable_packages());
  if (entry.note) out.set_note(*entry.note);
  for (const auto& [file_type, count] : entry.file_type_counts) {
    lint::proto::v1::FileTypeCount* element = out.add_file_type_counts();
    element->set_name(file_type);
    element->set_num_files(count);
  }
}

void FillUpgradeToolEntry(const UpgradeState::ToolUpgradeEntry& entry,
                          upgrade_pb::UpgradeToolEntry& out) {
  FillUpgradeEntry(entry.tool, *out.mutable_tool());
  FillEntries(entry.packages, *out.mutable_packages());
}

void FillLinters(
    const UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& linters,
    google::protobuf::RepeatedPtrField<upgrade_pb::UpgradeLinterEntry>& out) {
  for (const auto& [name, entry] : linters) {
    upgrade_pb::UpgradeLinterEntry* element = out.Add();
    FillUpgradeLinterEntry(entry, *element);
    element->mutable_linter()->set_name(name);
  }
}

void FillTools(
    const UpgradeState::Map<UpgradeState::ToolUpgradeEntry>& tools,
    google::protobuf::RepeatedPtrField<upgrade_pb::UpgradeToolEntry>& out) {
  for (const auto& [name, entry] : tools) {
    upgrade_pb::UpgradeToolEntry* element = out.Add();
    FillUpgradeToolEntry(entry, *element);
    element->mutable_tool()->set_name(name);
  }
}

// Takes the name separately because the program's error has no map key and passes an empty one.
void FillUpgradeError(const std::string& name,
                      const UpgradeState::UpgradeErrorEntry& entry,
                      upgrade_pb::UpgradeError& out) {
  out.set_name(name);
  out.set_error_message(entry.error_message);
  if (entry.display_name) out.set_display_name(*entry.display_name);
}

void FillErrors(
    const UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors,
    google::protobuf::RepeatedPtrField<upgrade_pb::UpgradeError>& out) {
  for (const auto& [name, error] : errors) {
    FillUpgradeError(name, error, *out.Add());
  }
}

// The message's name is not kept in the result; callers use it as the map key.
UpgradeState::UpgradeEntry ReadUpgradeEntry(
    const upgrade_pb::UpgradeEntry& entry) {
  UpgradeState::UpgradeEntry out;
  if (entry.has_current()) out.current = entry.current();
  if (entry.has_latest()) out.latest = entry.latest();
  if (entry.has_display_name()) out.display_name = entry.display_name();
  return out;
}

void ReadEntries(const google::protobuf::RepeatedPtrField<
                     upgrade_pb::UpgradeEntry>& packages,
                 UpgradeState::Map<UpgradeState::UpgradeEntry>& out) {
  for (const upgrade_pb::UpgradeEntry& package : packages) {
    // Of two packages named "a", the first stays and the second is ignored, as is one whose name
    // the map already holds.
    out.try_emplace(package.name(), ReadUpgradeEntry(package));
  }
}

UpgradeState::LinterUpgradeEntry ReadUpgradeLinterEntry(
    const upgrade_pb::UpgradeLinterEntry& entry) {
  UpgradeState::LinterUpgradeEntry out;
  // A message without the linter part reads as the default instance, giving an entry with no
  // versions and, in ReadLinters(), an empty key.
  out.linter = ReadUpgradeEntry(entry.linter());
  // File and name are read independently here; the choice between them is made when writing.
  if (entry.has_config_file()) out.config_file = entry.config_file();
  if (entry.has_config_name()) out.config_name = entry.config_name();
  if (entry.has_note()) out.note = entry.note();
  ReadEntries(entry.packages(), out.packages);
  for (const lint::proto::v1::FileTypeCount& count : entry.file_type_counts()) {
    // A file type listed twice keeps its first count; the counts are not added up.
    out.file_type_counts.try_emplace(count.name(), count.num_files());
  }
  return out;
}

UpgradeState::ToolUpgradeEntry ReadUpgradeToolEntry(
    const upgrade_pb::UpgradeToolEntry& entry) {
  UpgradeState::ToolUpgradeEntry out;
  out.tool = ReadUpgradeEntry(entry.tool());
  ReadEntries(entry.packages(), out.packages);
  return out;
}

void ReadLinters(const google::protobuf::RepeatedPtrField<
                     upgrade_pb::UpgradeLinterEntry>& linters,
                 UpgradeState::Map<UpgradeState::LinterUpgradeEntry>& out) {
  for (const upgrade_pb::UpgradeLinterEntry& entry : linters) {
    // The key sits in the nested linter message, where FillLinters() wrote it.
    out.try_emplace(entry.linter().name(), ReadUpgradeLinterEntry(entry));
  }
}

void ReadTools(const google::protobuf::RepeatedPtrField<
                   upgrade_pb::UpgradeToolEntry>& tools,
               UpgradeState::Map<UpgradeState::ToolUpgradeEntry>& out) {
  for (const upgrade_pb::UpgradeToolEntry& entry : tools) {
    out.try_emplace(entry.tool().name(), ReadUpgradeToolEntry(entry));
  }
}

UpgradeState::UpgradeErrorEntry ReadUpgradeError(
    const upgrade_pb::UpgradeError& error) {
  UpgradeState::UpgradeErrorEntry out{.error_message = error.error_message()};
  if (error.has_display_name()) out.display_name = error.display_name();
  return out;
}

void ReadErrors(
    const google::protobuf::RepeatedPtrField<upgrade_pb::UpgradeError>& errors,
    UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& out) {
  for (const upgrade_pb::UpgradeError& error : errors) {
    out.try_emplace(error.name(), ReadUpgradeError(error));
  }
}

}  // namespace

bool UpgradeState::SharedUpdater::InsertToolEnable(const std::string& name,
                                                   ToolUpgradeEntry entry) {
  // The lock covers both the lookup and the insertion, so when two threads offer the same name
  // exactly one gets true. It is the same mutex that WithToolEnables() holds, so calling this from
  // inside that callback would lock it twice.
  std::lock_guard lock(mutex_);
  return tool_enables_.try_emplace(name, std::move(entry)).second;
}

void UpgradeState::ToUpgradeSet(upgrade_pb::UpgradeSet& set) const {
  if (cli_upgrade) {
    // An entry with just a latest version is not sent at all, since the reader fills in both
    // versions and could not show that one was missing.
    if (cli_upgrade->latest && cli_upgrade->current) {
      upgrade_pb::UpgradeEntry* cli = set.mutable_cli_upgrade();
      cli->set_name("cli");
      cli->set_current(*cli_upgrade->current);
      cli->set_latest(*cli_upgrade->latest);
    }
    // This stands outside the version test, so the record is sent even when the entry above was
    // held back.
    if (launcher_record) set.set_launcher_record(*launcher_record);
  }
  FillLinters(check_enables, *set.mutable_check_enables());
  FillLinters(check_upgrades, *set.mutable_check_upgrades());
  FillTools(tool_upgrades, *set.mutable_tool_upgrades());
  FillTools(tool_enables, *set.mutable_tool_enables());
  FillEntries(plugin_upgrades, *set.mutable_plugin_upgrades());
  FillEntries(runtime_upgrades, *set.mutable_runtime_upgrades());
}

void UpgradeState::ToUpgradeResult(upgrade_pb::UpgradeResult& result) const {
  // Both parts are created even if nothing is put in them, so presence of the errors message does
  // not mean that something failed.
  ToUpgradeSet(*result.mutable_upgrades());
  upgrade_pb::UpgradeErrorSet& errors = *result.mutable_errors();
  // An error with an empty message counts as no error, and FromUpgradeResult() applies the same
  // test.
  if (cli_error && !cli_error->error_message.empty()) {
    FillUpgradeError("", *cli_error, *errors.mutable_cli_error());
  }
  FillErrors(check_errors, *errors.mutable_check_errors());
  FillErrors(check_not_enabled, *errors.mutable_check_not_enabled());
  FillErrors(plugin_lookup_failures, *errors.mutable_plugin_lookup_failures());
  FillErrors(plugin_errors, *errors.mutable_plugin_errors());
  FillErrors(runtime_errors, *errors.mutable_runtime_errors());
}

void UpgradeState::FromUpgradeSet(const upgrade_pb::UpgradeSet& set) {
  if (set.has_cli_upgrade()) {
    const upgrade_pb::UpgradeEntry& cli = set.cli_upgrade();
    // Assigning a new entry drops the old one whole, including its display name. Absent versions
    // read as empty strings, so both optionals end up set and BuildUpgradeNotification() can take
    // the latest version without throwing.
    cli_upgrade =
        UpgradeEntry{.latest = cli.latest(), .current = cli.current()};
    if (cli.has_display_name()) cli_upgrade->display_name = cli.display_name();
  }
  // Read apart from the program entry, because ToUpgradeSet() can send the record without it. A
  // set with no record leaves the state's own in place.
  if (set.has_launcher_record()) launcher_record = set.launcher_record();
  // These calls merge into the maps; start from an empty state to get just what the message holds.
  ReadLinters(set.check_upgrades(), check_upgrades);
  ReadLinters(set.check_enables(), check_enables);
  ReadTools(set.tool_upgrades(), tool_upgrades);
  ReadTools(set.tool_enables(), tool_enables);
  ReadEntries(set.plugin_upgrades(), plugin_upgrades);
  ReadEntries(set.runtime_upgrades(), runtime_upgrades);
}

void UpgradeState::FromUpgradeResult(const upgrade_pb::UpgradeResult& result) {
  // An absent message reads as the empty default instance.
  FromUpgradeSet(result.upgrades());
  const upgrade_pb::UpgradeErrorSet& errors = result.errors();
  if (errors.has_cli_error() && !errors.cli_error().error_message().empty()) {
    // Replaces an earlier program error, unlike the maps below, where the earlier entry stays.
    // Without a usable error in the message the earlier one is kept.
    cli_error = ReadUpgradeError(errors.cli_error());
  }
  ReadErrors(errors.check_errors(), check_errors);
  ReadErrors(errors.check_not_enabled(), check_not_enabled);
  ReadErrors(errors.plugin_lookup_failures(), plugin_lookup_failures);
  ReadErrors(errors.plugin_errors(), plugin_errors);
  ReadErrors(errors.runtime_errors(), runtime_errors);
}

}  // namespace torvy::cli
