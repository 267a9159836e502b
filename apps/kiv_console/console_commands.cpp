/*
 * Implements the console's own "config", "info" and "session" commands as one table that the agent
 * dispatches through. RegisterConsoleCommands stores the facts and registers each word of kWords
 * with Process as its handler, a help function of its own and Complete. Process and Complete both
 * pass the typed words to Select, which finds the first kCommands entry whose word and sub-word
 * match and hands the words after them to that entry's run or complete function. Every handler
 * reads gFacts, so registration must come before any line runs, and output reaches the agent
 * through Print.
 */
#include "console_commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cli_agent.h"
#include "console_config.h"
#include "kiv_config.h"
#include "kiv_logger.h"
#include "kiv_sdk_api.h"
#include "kiv_sdk_host.h"
#include "kiv_str_util.h"
#include "kiv_version.h"

namespace tarn::kiv {

namespace {

using Words = std::vector<std::string>;

// Set once by RegisterConsoleCommands and dereferenced by handlers without a check, so the facts
// must stay alive for as long as the commands are registered.
const ConsoleFacts* gFacts = nullptr;

// One command: its word, its sub-word (null: none), the usage of its
// arguments, how many it takes, its help, what it does and what may be typed
// as its next argument. Dispatch, help and completion derive from this table.
struct ConsoleCommand {
    const char* word;
    const char* sub;
    const char* usage;
    // Both bounds count only the words after the command word and sub-word; Process prints usage
    // when the count falls outside them.
    size_t minArgs;
    size_t maxArgs;
    const char* help;
    // Process turns false into exit status 1, and true into 0.
    bool (*run)(const Words& args);  // false: the line failed
    // Receives the same arguments as run; what it returns is offered for the next word.
    Words (*complete)(const Words& args);
};

// The one-line text of each command word in the agent's list, and whether
// its lines run beside another session's line (cli_set_command_concurrent).
struct ConsoleWord {
    const char* word;
    const char* help;
    // Only words marked here are passed to cli_set_command_concurrent at registration.
    bool concurrent;
};

void Print(const std::string& text)
{
    // Every command writes its text through here, once per line run, as a single buffer.
    cli_send_buffer(text.data(), text.size());
}

std::string Line(const std::string& name, const std::string& value)
{
    return name + ": " + value + "\n";
}

// ---- config ----

std::string SourceColumn(ConfSource source)
{
    std::string word = ConfSourceWord(source);
    // Shorter words are padded with spaces and longer ones cut, so keys line up after a
    // 9-character column.
    word.resize(9, ' ');  // "default  " .. "runtime  ", one column
    return word;
}

std::string ConfigFileLine()
{
    return Line("configuration file",
                KivConfig::Instance()->ConfPath() + (gFacts->embeddedConf ? " (embedded default)" : ""));
}

bool ConfigShow(const Words& args)
{
    const std::vector<ConfEntry> entries = KivConfig::Instance()->RunningConfiguration();
    std::string text = args.empty() ? ConfigFileLine() : "";
    for (const ConfEntry& entry : entries) {
        if (args.empty() || entry.key == args[0]) {
            text += SourceColumn(entry.source) + entry.key + " = " + entry.value + "\n";
        }
    }
    // With a key given, text starts empty and gains a line only for a matching entry, so still
    // being empty means the key is unknown; without a key, the file line keeps it non-empty even
    // with no entries.
    if (text.empty()) {
        Print("Unknown configuration key " + args[0] + ".\n");
        return false;
    }
    Print(text);
    return true;
}

bool ConfigSet(const Words& args)
{
    std::string message;
    const ConfSetResult result = KivConfig::Instance()->SetAtRunTime(args[0], args[1], message);
    if (result != ConfSetResult::OK) {
        Print(message + "\n");
        return false;
    }
    // Runs after any successful set, whichever key changed, so the log level and idle time-out
    // always follow the running configuration.
    ApplyConsoleSettings(*gFacts);
    Print(SourceColumn(ConfSource::RUNTIME) + args[0] + " = " + args[1] + "\n");
    return true;
}

// Offers keys only for the first argument; once a key is typed, nothing more is suggested.
Words AllKeys(const Words& args)
{
    Words keys;
    if (args.empty()) {
        for (const ConfEntry& entry : KivConfig::Instance()->RunningConfiguration()) {
            keys.push_back(entry.key);
        }
    }
    return keys;
}

Words RunTimeKeysAndValues(const Words& args)
{
    if (args.empty()) {
        return KivConfig::RunTimeKeys();
    }
    // Values are offered only for the log level key; every other key gets no value suggestions.
    if (args.size() == 1 && args[0] == KivConfig::kLogLevelKey) {
        return {"error", "warn", "info", "debug", "trace"};
    }
    return {};
}

// ---- info ----

std::string EngineLines()
{
    std::string text = Line("engine", KivIsRunning() ? "running" : "stopped");
    const Ref<KivConfig> holder = KivConfig::Instance();
    const KivDaemonConfig& daemon = holder->mDaemonConfig;
    text += Line("disks", std::to_string(daemon.diskPaths.size()));
    for (const std::string& path : daemon.diskPaths) {
        text += Line("disk", path);
    }
    CacheResourceInfo* nodes = nullptr;
    uint64_t count = 0;
    uint64_t failed = 0;
    uint64_t dirty = 0;
    uint64_t clean = 0;
    // When the query fails, the three totals stay 0 and are printed as 0 rather than omitted, so
    // the line set never changes.
    if (KivShowCacheResource(&nodes, &count) == KIV_OK) {
        for (uint64_t i = 0; i < count; ++i) {
            failed += nodes[i].diskFailedNum;
            dirty += nodes[i].underFsDirtyBytes;
            clean += nodes[i].underFsCleanBytes;
        }
        // Freed only after summing, and only on success, when nodes was filled in.
        KivFreeCacheResourcePtr(&nodes, count);
    }
    text += Line("disks_failed", std::to_string(failed));
    const std::string& underFs = holder->mUnderFsConfig.fileSystemType;
    text += Line("under_fs", underFs.empty() ? "none" : underFs);
    text += Line("under_fs_dirty_bytes", std::to_string(dirty));
    text += Line("under_fs_clean_bytes", std::to_string(clean));
    return text;
}

bool Info(const Words&)
{
    const auto uptime = std::chrono::steady_clock::now() - gFacts->started;
    std::string text = Line("version", KIV_VERSION);
    text += Line("pid", std::to_string(getpid()));
    text += Line("uptime_sec", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(uptime).count()));
    text += Line("config_file", KivConfig::Instance()->ConfPath());
    text += Line("data_dir", gFacts->dataDir);
    text += EngineLines();
    text += Line("cluster", "standalone");
    AttachServer* attach = gFacts->attach;
    // Without an attach server, all three session lines still appear, each with 0.
    text += Line("sessions", std::to_string(attach != nullptr ? attach->Sessions().size() : 0));
    text += Line("session_limit", std::to_string(attach != nullptr ? AttachServer::kMaxSessions : 0));
    text += Line("session_idle_timeout_sec", std::to_string(attach != nullptr ? attach->IdleTimeout() : 0));
    Print(text);
    return true;
}

// ---- session ----

bool SessionList(const Words&)
{
    if (gFacts->attach == nullptr) {
        return true;  // no socket, no attach sessions
    }
    // Sessions are numbered from 1, so from the console's own prompt (0) no line is marked
    // self=yes.
    const uint64_t self = AttachServer::CurrentSessionId();
    std::string text;
    for (const AttachServer::SessionInfo& info : gFacts->attach->Sessions()) {
        text += "id=" + std::to_string(info.id) + " uid=" + std::to_string(info.uid) +
                " pid=" + std::to_string(info.pid) + " age=" + std::to_string(info.ageSec) +
                " idle=" + std::to_string(info.idleSec) + " state=" + (info.lineRunning ? "running" : "idle") +
                " self=" + (info.id == self ? "yes" : "no") + "\n";
    }
    Print(text);
    return true;
}

bool SessionKill(const Words& args)
{
    int64_t id = 0;
    // Rejects text that is not a number as well as 0 and negatives such as "-3", since no session
    // has such a number.
    if (!StrUtil::StrToLong(args[0], id) || id <= 0) {
        Print("Session number " + args[0] + " is not a positive whole number.\n");
        return false;
    }
    const uint64_t self = AttachServer::CurrentSessionId();
    // A session cannot end itself this way; its client has to leave on its own.
    if (static_cast<uint64_t>(id) == self) {
        Print("Session " + args[0] + " is this session; type exit to end it.\n");
        return false;
    }
    // This text reaches the ended client as the reason, e.g. "killed by session 2".
    const std::string by = self == 0 ? std::string("the console's own session") : "session " + std::to_string(self);
    // Having no attach server and having no open session with that number give the same message.
    if (gFacts->attach == nullptr || !gFacts->attach->Kill(static_cast<uint64_t>(id), "killed by " + by)) {
        Print("No attach session " + args[0] + ".\n");
        return false;
    }
    Print("Session " + args[0] + " ended.\n");
    return true;
}

Words SessionIds(const Words& args)
{
    Words ids;
    if (args.empty() && gFacts->attach != nullptr) {
        for (const AttachServer::SessionInfo& info : gFacts->attach->Sessions()) {
            ids.push_back(std::to_string(info.id));
        }
    }
    return ids;
}

Words NoArguments(const Words&)
{
    return {};
}

const ConsoleCommand kCommands[] = {
    {"config", "show", "[KEY]", 0, 1, "the running configuration, each value with its source", ConfigShow, AllKeys},
    {"config", "set", "KEY VALUE", 2, 2, "change a key that may change while the console runs", ConfigSet,
     RunTimeKeysAndValues},
    {"info", nullptr, "", 0, 0, "version, uptime, files, engine, disks, cluster and sessions", Info, NoArguments},
    {"session", "list", "", 0, 0, "the attach sessions, one per line", SessionList, NoArguments},
    {"session", "kill", "N", 1, 1, "end attach session N (its kiv-cli is told why)", SessionKill, SessionIds},
};

// "session" touches only the attach server, whose state is locked, so an
// operator may end a session while a benchmark holds the other lines; the
// others read settings that lines change (the disk list of "sdk adddisk").
const ConsoleWord kWords[] = {
    {"config", "the running configuration: show, set", false},
    {"info", "what this console runs and serves", false},
    {"session", "attach sessions: list, kill", true},
};

std::string UsageOf(const ConsoleCommand& command)
{
    std::string usage = command.word;
    // "config set KEY VALUE" keeps all three parts, while "info", with no sub-word and an empty
    // usage, stays just "info".
    for (const char* part : {command.sub, command.usage}) {
        if (part != nullptr && part[0] != '\0') {
            usage += std::string(" ") + part;
        }
    }
    return usage;
}

std::string HelpOf(const std::string& word)
{
    std::string text;
    for (const ConsoleCommand& command : kCommands) {
        if (word == command.word) {
            char line[160];
            // Pads the usage to 24 columns so the help texts line up; snprintf cuts a line that
            // would exceed 159 characters.
            std::snprintf(line, sizeof(line), "%-24s %s\n", UsageOf(command).c_str(), command.help);
            text += line;
        }
    }
    return text;
}

// The command that words select, the arguments left in args; null when none.
const ConsoleCommand* Select(const Words& words, Words& args)
{
    // Reads words[0], so words must hold at least one word; entries are tried in table order and
    // the first match wins.
    for (const ConsoleCommand& command : kCommands) {
        if (words[0] != command.word) {
            continue;
        }
        // For "session kill 3", skip is 2 and args becomes {"3"}; for "info", skip is 1.
        const size_t skip = command.sub == nullptr ? 1 : 2;
        if (command.sub != nullptr && (words.size() < 2 || words[1] != command.sub)) {
            continue;
        }
        args.assign(words.begin() + static_cast<std::ptrdiff_t>(skip), words.end());
        return &command;
    }
    return nullptr;
}

int Process(int argc, char** argv)
{
    const Words words(argv, argv + argc);
    Words args;
    const ConsoleCommand* command = Select(words, args);
    // An unknown sub-word and a wrong argument count are treated alike: "config set a" has one
    // argument, fewer than two, and prints every usage line for "config".
    if (command == nullptr || args.size() < command->minArgs || args.size() > command->maxArgs) {
        Print("Usage:\n" + HelpOf(words[0]));
        return 1;
    }
    return command->run(args) ? 0 : 1;
}

// The agent's help function of word kWords[I] (it names no word itself).
template <size_t I>
void HelpOfWord(char* buffer, int length)
{
    // Writes at most length characters plus the terminating null, so the agent's buffer must hold
    // length + 1 bytes.
    std::snprintf(buffer, static_cast<size_t>(length) + 1, "%s", HelpOf(kWords[I].word).c_str());
}

// One instantiation per index because the agent's help function receives no word; the
// static_assert fails when a word is added to kWords without one here.
constexpr cli_help_func kHelpFuncs[] = {HelpOfWord<0>, HelpOfWord<1>, HelpOfWord<2>};
static_assert(std::size(kHelpFuncs) == std::size(kWords), "one help function per word");

void Complete(int argc, char** argv, cli_completion_add add, void* context)
{
    const Words typed(argv, argv + argc);
    Words args;
    const ConsoleCommand* command = Select(typed, args);
    if (command != nullptr) {
        // Once word and sub-word select a command, only that command's completer is asked.
        for (const std::string& word : command->complete(args)) {
            add(context, word.c_str());
        }
        return;
    }
    // With only a word typed, such as "session", its sub-words "list" and "kill" are offered.
    if (typed.size() == 1) {
        for (const ConsoleCommand& candidate : kCommands) {
            if (typed[0] == candidate.word && candidate.sub != nullptr) {
                add(context, candidate.sub);
            }
        }
    }
}

}  // namespace

bool RegisterConsoleCommands(const ConsoleFacts& facts)
{
    gFacts = &facts;
    // Stops at the first failure, leaving the words registered before it in place.
    for (size_t i = 0; i < std::size(kWords); ++i) {
        const ConsoleWord& word = kWords[i];
        cli_command_info info{};
        std::snprintf(info.name, sizeof(info.name), "%s", word.word);
        std::snprintf(info.help, sizeof(info.help), "%s", word.help);
        info.process_func = Process;
        info.help_func = kHelpFuncs[i];
        const int result = cli_register_command(&info);
        if (result != 0 || cli_register_completion(word.word, Complete) != 0 ||
            (word.concurrent && cli_set_command_concurrent(word.word) != 0)) {
            KIV_SVC_LOG(KIV_LOG_ERROR,
                        "Cannot register the console command " << word.word << ", result:" << result << ".");
            return false;
        }
    }
    return true;
}

void ApplyConsoleSettings(const ConsoleFacts& facts)
{
    // Re-reads the level from the running configuration, so it also takes effect at start.
    ApplyLogLevel(KivConfig::Instance()->mDaemonConfig.logLevel);
    const Ref<Configuration> store = Configuration::GetInstance<KivConfig>();
    // Without an attach server or a configuration store, the idle time-out is left as it was.
    if (facts.attach != nullptr && store) {
        facts.attach->SetIdleTimeout(static_cast<uint32_t>(store->GetInt(KivConfig::kSessionIdleTimeoutKey)));
    }
}

}  // namespace tarn::kiv
