/*
 * Sets up product analytics, event analytics and error reporting for a run, and queues usage
 * events. GetTelemetry gathers a TelemetrySetup from the app context, and the constructor turns it
 * into clients, an identity and common properties; the finished object is stored in the context,
 * where TrackEvent looks for it. The order inside the constructor matters: both clients must exist
 * before SetCommon and ReadIdentities use them, and ReadIdentities must run before the name, email
 * and distinct id are passed on to error reporting and feature flags.
 */
#include "torvy/cli/telemetry/telemetry.h"

#include <git2.h>
#include <spdlog/spdlog.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <utility>

#include "torvy/base/hardware/ci.h"
#include "torvy/base/random_string.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/build_version.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/error_reporting/sentry_api.h"
#include "torvy/cli/launchdarkly/launchdarkly.h"
#include "torvy/cli/logging/masking.h"
#include "torvy/cli/mixpanel/service.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/segment/service.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::telemetry {
namespace {

// `severity` is placed after spdlog::level::, so it must be a bare level name such as debug. Being
// a macro, it records the source location of the line that logs.
#define TELEMETRY_LOG(severity, ...)                                        \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)

// The namespace of derived ids; fixed for every build.
constexpr char kIdNamespace[] = "5d0c3f7e-2a41-4b8e-9f63-0e1d7a9c4b25";

// Indexed by the numeric value of base::CiProvider, so the order must follow that enum, and a
// provider added there needs its name here at the same position.
constexpr std::string_view kCiProviderNames[] = {
    "kNotDetected",   "kGenericCI", "kAzurePipelines", "kBamboo",
    "kBuildKite",     "kCircleCI",  "kCirrusCI",       "kCodeBuild",
    "kGithubActions", "kGitLabCI",  "kHerokuCI",       "kHudson",
    "kJenkins",       "kTeamCity",  "kTravisCI"};

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

std::unique_ptr<mixpanel::SendInterface> ProductSender(
    const SenderFactories& senders, base::TelemetryMode mode) {
  // A factory that is given wins in every mode, even OFF, and is told the mode so it can decide
  // for itself.
  if (senders.product) return senders.product(mode);
  if (mode == base::TelemetryMode::OFF) {
    return std::make_unique<mixpanel::NoopSender>();
  }
  return std::make_unique<mixpanel::MixpanelSender>(false);
}

std::unique_ptr<segment::SendInterface> EventSender(
    const SenderFactories& senders, base::TelemetryMode mode) {
  if (senders.event) return senders.event(mode);
  if (mode == base::TelemetryMode::OFF) {
    return std::make_unique<segment::NoopSender>();
  }
  return std::make_unique<segment::SegmentSender>(segment::SegmentWriteKey());
}

// OFF leaves the switch and gets an empty token. There is no default label, so a compiler can warn
// when the enum gains a mode that is not handled here.
std::string ProductToken(base::TelemetryMode mode) {
  switch (mode) {
    case base::TelemetryMode::PROD:
      return mixpanel::MixpanelToken(true);
    case base::TelemetryMode::DEV:
      return mixpanel::MixpanelToken(false);
    case base::TelemetryMode::OFF:
      break;
  }
  return "";
}

// Analytics never see a secret that a property carries (a command line with
// "--token", for one).
PropertyValue Masked(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> PropertyValue {
        using T = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time because MaskSecrets could not be called with
        // every type the variant holds. Lists are masked item by item, and values of other types
        // pass through as they are.
        if constexpr (std::is_same_v<T, std::string>) {
          return logging::MaskSecrets(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::vector<std::string> masked;
          for (const std::string& item : v) {
            masked.push_back(logging::MaskSecrets(item));
          }
          return masked;
        } else {
          return v;
        }
      },
      value);
}

// Lets a unique_ptr own a libgit2 signature, so it is freed on every way out of the scope.
struct SignatureDeleter {
  void operator()(git_signature* signature) const {
    git_signature_free(signature);
  }
};

}  // namespace

// A name-based UUID: the same text gives the same id in every run and on every machine, with
// nothing stored. Changing the namespace would change every derived id, and known users would look
// new.
std::string DerivedId(std::string_view text) {
  // Parsed on the first call only; the language makes this initialization safe between threads.
  static const boost::uuids::uuid kNamespace =
      boost::uuids::string_generator()(kIdNamespace);
  boost::uuids::name_generator_sha1 generate(kNamespace);
  return boost::uuids::to_string(generate(text.data(), text.size()));
}

void Telemetry::SetCommon(const std::string& key, const std::string& value,
                          bool product, bool event, bool error_tag) {
  // Writes through both clients without a null check, so the constructor may call this only after
  // it has created them.
  if (product) mixpanel->SetSuperProperty(key, value);
  if (event) segment->SetCommonProperty(key, value);
  if (error_tag) error_reporting::SetSentryTag(key, value);
}

Telemetry::~Telemetry() = default;

std::string Telemetry::distinct_id() const { return mixpanel->DistinctId(); }

std::string Telemetry::anonymous_id() const { return segment->AnonymousId(); }

// Each service has a variable of its own beside the shared TORVY_TELEMETRY, so the two modes can
// differ. They are read from `setup_`, not `setup`, which has been moved from by then.
Telemetry::Telemetry(TelemetrySetup setup, const SenderFactories& senders)
    : setup_(std::move(setup)),
      product_mode_(base::ReadEnvEnum(setup_.telemetry_enabled,
                                      "TORVY_MIXPANEL", "TORVY_TELEMETRY")),
      event_mode_(base::ReadEnvEnum(setup_.telemetry_enabled, "TORVY_SEGMENT",
                                    "TORVY_TELEMETRY")) {
  const base::ReleaseType release = base::GetReleaseType();
  const std::string os = base::GetLinuxFlavor();
  const std::string version(base::BuildVersionText());
  std::optional<std::string> launcher;
  // Without a launcher version `launcher` stays empty, and the property is left out below instead
  // of being sent blank.
  if (std::optional<base::Version> launcher_version = base::LauncherVersion()) {
    std::ostringstream text;
    text << *launcher_version;
    launcher = text.str();
  }

  // 1-2: product analytics and its super properties.
  mixpanel = std::make_unique<mixpanel::MixpanelAPI>(
      ProductSender(senders, product_mode_), ProductToken(product_mode_),
      setup_.anonymous_id, release);
  mixpanel->SetSuperProperty("$os", os);
  mixpanel->SetSuperProperty("release", version);
  mixpanel->SetSuperProperty("environment", base::ReleaseTypeName(release));
  if (launcher) mixpanel->SetSuperProperty("launcher_version", *launcher);

  // 3: event analytics.
  segment::proto::v1::Context context;
  context.mutable_app()->set_name("cli");
  context.mutable_app()->set_version(version);
  context.mutable_app()->set_build(base::ReleaseTypeName(release));
  context.mutable_device()->set_type("x86_64");
  context.mutable_os()->set_name(os);
  // The context is moved into the client, so it must be complete here; what is learned later is
  // added through SetCommonProperty.
  segment = std::make_unique<segment::SegmentAPI>(
      EventSender(senders, event_mode_), setup_.anonymous_id, setup_.user_id,
      std::move(context), release);
  if (launcher) segment->SetCommonProperty("launcher_version", *launcher);

  // 4-5: error reporting, once per process.
  const std::string source = base::ToSnakeCase(setup_.client_kind);
  if (release != base::ReleaseType::kTest) {
    // The initializer of a local static runs once, so a second Telemetry object does not start
    // error reporting again, and the first object's id, paths and source stay in force. Capturing
    // by reference works because the lambda is called on the spot.
    static const bool kStarted = [&] {
      error_reporting::SentryAPI(setup_.anonymous_id, setup_.paths, source,
                                 setup_.telemetry_enabled);
      return true;
    }();
    (void)kStarted;
  }
  // An error reported before the identity is known carries at least the anonymous id; the fuller
  // user set further down replaces it.
  error_reporting::SetSentryUser(setup_.anonymous_id, "", "");

  // 6
  if (!setup_.command_line.empty()) {
    SetCommon("command", setup_.command_line, true, true, true);
  }
  if (!source.empty()) SetCommon("source", source, true, true, true);
  // Not sent as an event property, since the event context above already carries the device type.
  SetCommon("arch", "x86_64", true, false, true);

  // 7-8: who the user is.
  const base::CiInfo ci = base::DetectCiProvider(base::GetEnv);
  ReadIdentities(ci.provider != base::CiProvider::kNotDetected, source);
  mixpanel->Profile().Set("$name", user_name_);
  // Sent only after ReadIdentities, which may have set $email on the same profile.
  mixpanel->Profile().Send();

  // 9-10
  const source_control::RepoConfig repo =
      setup_.repo_settings.value_or(source_control::RepoConfig{});
  remote_url_ = repo.remote_url;
  // A primary remote without a name is reported as "origin", but only when there is a URL. With
  // neither, the name stays empty and remote_name is not sent.
  remote_name_ = repo.torvy_primary_remote.empty() && !remote_url_.empty()
                     ? "origin"
                     : repo.torvy_primary_remote;
  organization_ = repo.owner;
  repository_ = repo.name;
  // Asks for the distinct id again because ReadIdentities may have replaced the anonymous one.
  error_reporting::SetSentryUser(mixpanel->DistinctId(), user_name_,
                                 user_email_);

  // 11: feature flags, once per process.
  if (base::ReadEnvEnum(setup_.telemetry_enabled, "TORVY_TELEMETRY") !=
      base::TelemetryMode::OFF) {
    // Uses the same id as product analytics, so both services know the user under one id.
    launchdarkly::InitFeatureFlags({.key = mixpanel->DistinctId(),
                                    .name = user_name_,
                                    .email = user_email_});
    // What the lint runner, and through it the check-usage event and the
    // check-run upload, reads flags with.
    launchdarkly::InstallFeatureFlagReader(setup_.telemetry_enabled);
  }

  // 12
  if (ci.provider != base::CiProvider::kNotDetected) {
    SetCommon("CI",
              std::string(kCiProviderNames[static_cast<int>(ci.provider)]),
              true, true, true);
    // A variable with an empty value is skipped, so it does not appear as a blank property.
    for (const auto& [name, value] : ci.variables) {
      if (!value.empty()) SetCommon(name, value, true, true, true);
    }
  }
  if (!remote_name_.empty())
    SetCommon("remote_name", remote_name_, true, true, true);
  if (!remote_url_.empty())
    SetCommon("remote_url", remote_url_, true, true, true);
  // Needs both halves, so a value such as "owner/" is not sent; the half that is known still goes
  // out on its own below.
  if (!organization_.empty() && !repository_.empty()) {
    SetCommon("repoName", organization_ + "/" + repository_, true, true, true);
  }
  if (!organization_.empty()) {
    SetCommon("organization", organization_, true, true, true);
  }
  if (!repository_.empty()) {
    SetCommon("repository", repository_, true, true, true);
  }
  if (setup_.paths) {
    // The question is put as a dry run, and a result of 0 is taken as single player. Without paths
    // there is no root to ask about, and the property is left out.
    const bool single_player =
        config::TryRemoveDotTorvyFromGitExclude(setup_.paths->repo_root,
                                                /*dry_run=*/true) == 0;
    SetCommon("is_single_player", single_player ? "true" : "false", true, true,
              true);
  }
  if (setup_.plugin_ref && !setup_.plugin_ref->empty()) {
    SetCommon("plugin_ref", *setup_.plugin_ref, true, true, true);
  }
  // Only the presence of the variable counts, not its value. When both are set, CODESPACES is
  // tested first and wins.
  if (std::getenv("CODESPACES") != nullptr) {
    SetCommon("dev_environment", "kCodespaces", true, true, true);
  } else if (std::getenv("REMOTE_CONTAINERS") != nullptr) {
    SetCommon("dev_environment", "kDevContainer", true, true, true);
  }
  // Made anew for each Telemetry object and sent as an error tag only, not to either analytics
  // service.
  error_reporting::SetSentryTag(
      "invocation_id",
      base::RandomString(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 5));
  TELEMETRY_LOG(debug, "Finished initializing telemetry (mixpanel and sentry)");
}

// In CI the user is the author of the commit under test, elsewhere the signature git is configured
// with. Every git::Exception ends in the last handler, which falls back to the anonymous id, so a
// missing repository or user.name does not stop the command.
void Telemetry::ReadIdentities(bool in_ci, const std::string& source) {
  (void)source;
  const bool new_user = setup_.new_user;
  try {
    git::GitClient client(setup_.paths ? setup_.paths->repo_root
                                       : std::filesystem::path());
    git_repository* repo = client.repository();
    if (repo == nullptr) {
      // Thrown so that a missing repository takes the same fallback as the other git errors.
      throw git::Exception("could not find repository", GIT_ERROR_REPOSITORY);
    }
    if (in_ci) {
      const std::string remote =
          setup_.repo_settings ? setup_.repo_settings->remote_url : "";
      // Derived from the remote URL, so CI runs of one repository share an id although each may
      // start on a fresh machine.
      segment->SetAnonymousId(DerivedId(remote));
      if (new_user) {
        const source_control::RepoConfig repo_settings =
            setup_.repo_settings.value_or(source_control::RepoConfig{});
        Properties traits = {{"organization", repo_settings.owner},
                             {"repository", repo_settings.name}};
        if (!repo_settings.owner.empty() && !repo_settings.name.empty()) {
          traits["repoName"] = repo_settings.owner + "/" + repo_settings.name;
        }
        segment->IdentifyAnonymous(DerivedId(remote), traits);
      }
      // TORVY_HEAD_SHA comes first, then the pull request's head, then HEAD. On a pull request
      // GitHub may check out a merge commit, and HEAD would then name that commit, not the one
      // that was pushed.
      const std::string revision =
          EnvOr("TORVY_HEAD_SHA",
                EnvOr("GITHUB_EVENT_PULL_REQUEST_HEAD_SHA", "HEAD"));
      git_object* object = nullptr;
      git::Check(git_revparse_single(&object, repo, revision.c_str()));
      // The id is copied by value because git_object_id points into the object freed on the next
      // line.
      const git_oid id = *git_object_id(object);
      git_object_free(object);
      git::CommitPtr commit = client.LookupCommit(id);
      // The signature belongs to `commit`, so its fields are copied into strings while the commit
      // is held; a null field becomes an empty string.
      const git_signature* author = git_commit_author(commit.get());
      user_name_ = author->name != nullptr ? author->name : "";
      user_email_ = author->email != nullptr ? author->email : "";
    } else {
      git_signature* raw = nullptr;
      // An inner handler, so that a new user without a configured name or email is still
      // registered with event analytics, marked "unknown", before the error goes on to the outer
      // fallback.
      try {
        git::Check(git_signature_default(&raw, repo));
      } catch (const git::Exception& e) {
        TELEMETRY_LOG(debug,
                      "Failed to get git signature, creating user "
                      "anyway: {}",
                      new_user ? "true" : "false");
        if (new_user) {
          segment->IdentifyAnonymous(setup_.anonymous_id,
                                     {{"git_info", std::string("unknown")}});
        }
        throw;
      }
      // Takes ownership only after the check has passed, when `raw` holds a signature.
      std::unique_ptr<git_signature, SignatureDeleter> signature(raw);
      user_name_ = signature->name != nullptr ? signature->name : "";
      user_email_ = signature->email != nullptr ? signature->email : "";
      if (new_user) {
        segment->IdentifyAnonymous(setup_.anonymous_id, {{"email", user_email_},
                                                         {"name", user_name_}});
      }
    }
    // Deriving the id from the address makes one person the same user on several machines. An
    // empty address is skipped, because everyone without one would otherwise share an id.
    if (!user_email_.empty()) {
      mixpanel->Profile().Set("$email", user_email_);
      mixpanel->Identify(DerivedId(user_email_));
    }
  } catch (const git::Exception& e) {
    TELEMETRY_LOG(debug, "git user.* not configured, using sentry user id: {}",
                  e.what());
    mixpanel->Identify(setup_.anonymous_id);
  }
}

// The first source with the default URL decides, and a local path wins over a ref. A source with
// ref "v1" and no local path gives "v1"; one with neither gives "invalid". No value means that the
// default source is not configured.
std::optional<std::string> PluginRefOf(
    const config::proto::v1::TorvyConfig& config) {
  for (const auto& source : config.plugins().sources()) {
    if (source.uri() != plugins::kDefaultPluginsRepoUrl) continue;
    if (!source.local().empty()) return "local";
    if (!source.ref().empty()) return source.ref();
    return "invalid";
  }
  return std::nullopt;
}

void GetTelemetry(context::AppContext& context, std::string_view command_line) {
  // A later telemetry object keeps the anonymous id of the first.
  static const bool kReaderSet = [] {
    // Installed before AnonymousUserId is called below; the static makes that happen once per
    // process.
    context::SetTelemetryAnonymousIdReader(
        [](const Telemetry& telemetry) { return telemetry.anonymous_id(); });
    return true;
  }();
  (void)kReaderSet;
  std::shared_ptr<source_control::SourceControl> source_control =
      context.TryGetSourceControl();
  TelemetrySetup setup{
      .client_kind = std::string(context::RunModeName(context.mode)),
      .command_line = logging::MaskSecrets(command_line),
      .paths = context.paths,
  };
  setup.anonymous_id = context.AnonymousUserId();
  setup.user_id = context.UserTorvyId();
  // Without source control the settings are empty, not absent, and the constructor then leaves out
  // the remote and repository properties.
  setup.repo_settings = source_control ? source_control->GetRepoConfig()
                                       : source_control::RepoConfig{};
  if (std::shared_ptr<const config::proto::v1::TorvyConfig> config =
          context.TryGetTorvyConfigPb()) {
    setup.plugin_ref = PluginRefOf(*config);
  }
  setup.telemetry_enabled = context.IsTelemetryEnabled();
  // Reads and clears the flag in one atomic step, so only one telemetry object registers the user
  // as new.
  setup.new_user = context.user_config_created.exchange(false);
  auto telemetry = std::make_shared<Telemetry>(std::move(setup));
  // Stored only once fully built: if the constructor throws, the context keeps what it had.
  context.telemetry = std::move(telemetry);
}

void TrackEvent(context::AppContext& context, std::string_view name,
                const Properties& properties) {
  // Holds a share of its own, so the object outlives this call even if the context's pointer is
  // replaced meanwhile.
  const std::shared_ptr<Telemetry> telemetry = context.telemetry;
  if (!telemetry) return;
  try {
    Properties masked;
    // Both services get the same masked copy, and the caller's properties stay as they are.
    for (const auto& [key, value] : properties) masked[key] = Masked(value);
    telemetry->mixpanel->Track(name, masked);
    telemetry->segment->Track(name, masked);
  } catch (const std::exception& e) {
    // The failure is only logged, so a usage event cannot make a command fail. Product analytics
    // goes first, so an exception there also skips event analytics for this event.
    TELEMETRY_LOG(debug, "Could not queue the usage event {}: {}", name,
                  e.what());
  }
}

}  // namespace torvy::cli::telemetry
