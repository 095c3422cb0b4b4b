/*
 * Runs the helper process, exchanges frames with it, and manages the data folders of launches.
 * Start creates the socket pair and the child, then a thread that turns incoming frames into
 * callbacks; outgoing frames are written under one mutex. A request's id must come back in its
 * answer. Stop ends the child first, then joins the reader, and only then closes the descriptor,
 * because the reader uses it without a lock. After that the client can be started again.
 */
#include "platform/pageview/PageViewClient.h"

#include "platform/pageview/BridgeScripts.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace guitarfx::pageview {

namespace {

// A string comes out without quotes and anything else as JSON, so the string "5" and the number 5
// both give 5.
std::string ValueText(const nlohmann::json& value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Keeps one entry for each name, in order of first appearance, with the last value winning: A=1,
// B=2 with the addition A=3 gives A=3, B=2.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& additions)
{
    std::map<std::string, std::string> byName;
    std::vector<std::string> order;
    auto put = [&](const std::string& entry) {
        std::string name = entry.substr(0, entry.find('='));
        if (!byName.count(name))
            order.push_back(name);
        byName[name] = entry;
    };
    for (char** e = environ; e && *e; ++e)
        put(*e);
    for (const auto& entry : additions)
        put(entry);
    std::vector<std::string> merged;
    for (const auto& name : order)
        merged.push_back(byName[name]);
    return merged;
}

} // namespace

std::optional<PageMessage> ParsePageMessage(std::string_view json)
{
    // With exceptions turned off, bad JSON gives a discarded value, which fails the object check
    // below.
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("kind") || !parsed.contains("name") ||
        !parsed["kind"].is_string() || !parsed["name"].is_string())
        return std::nullopt;
    PageMessage message;
    message.name = parsed["name"].get<std::string>();
    const std::string kind = parsed["kind"].get<std::string>();
    if (kind == "event") {
        message.kind = PageMessage::Kind::Event;
        message.hasArgument = true;
        // A missing payload is read as JSON null and gives the text "null".
        message.text = ValueText(parsed.value("payload", nlohmann::json()));
    } else if (kind == "call") {
        message.kind = PageMessage::Kind::NativeCall;
        auto args = parsed.value("args", nlohmann::json::array());
        if (args.is_array() && !args.empty()) {
            message.hasArgument = true;
            message.text = ValueText(args[0]);
        }
    } else {
        return std::nullopt;
    }
    return message;
}

PageViewClient::~PageViewClient()
{
    Stop();
}

bool PageViewClient::Start(const Options& options, Callbacks newCallbacks)
{
    // The pid stays set until Stop, so a helper that has died by itself must still be stopped
    // before the next Start.
    if (pid > 0)
        return false;
    int pair[2];
    // Close-on-exec keeps both ends out of other programs this process starts; a stray copy there
    // could hold the stream open after one side has gone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;

    std::vector<std::string> args{options.helperPath.string(), "--data-dir", options.dataFolder.string(),
                                  "--parent-pid", std::to_string(::getpid())};
    if (options.plugSocketId != 0) {
        args.push_back("--plug");
        args.push_back(std::to_string(options.plugSocketId));
    } else {
        args.push_back("--toplevel");
    }
    // argv and envp hold pointers into the strings of args and env, so those vectors must stay
    // unchanged until the spawn has returned. Both arrays need a closing null.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = MergedEnvironment(options.environment);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies the helper keeps.
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    pid_t child = -1;
    int rc = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    // After the spawn the parent also drops its copy of the child's end, whether it worked or not.
    // While that copy stayed open, the reader would not see the stream end when the helper exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (rc != 0) {
        ::close(pair[0]);
        return false;
    }
    fd = pair[0];
    pid = child;
    // Set before the thread starts, since ReadLoop reads the callbacks without a lock.
    callbacks = std::move(newCallbacks);
    reader = std::thread([this] { ReadLoop(); });
    return true;
}

bool PageViewClient::Running() const
{
    return pid > 0;
}

bool PageViewClient::Send(FrameType type, std::string_view payload)
{
    // The lock keeps frames from different threads from mixing, and keeps Stop from closing the
    // descriptor in the middle of a write. Once Stop has set fd to -1, sending just returns false.
    std::lock_guard lock(writeMutex);
    return fd >= 0 && WriteFrame(fd, type, payload);
}

bool PageViewClient::Navigate(const std::string& url)
{
    return Send(FrameType::Navigate, url);
}

bool PageViewClient::EvaluateScript(const std::string& script)
{
    return Send(FrameType::Evaluate, script);
}

bool PageViewClient::PostToPage(const std::string& messageText)
{
    return EvaluateScript(BuildReceiveDataScript(messageText));
}

bool PageViewClient::AnswerResource(std::uint32_t id, const std::optional<PageResource>& resource)
{
    PayloadWriter writer;
    // The helper reads id, status, MIME and body in this order. The body comes last because it has
    // no length of its own: it is whatever remains.
    writer.U32(id);
    if (resource)
        writer.U32(static_cast<std::uint32_t>(resource->status)).Text(resource->mimeType).Rest(resource->body);
    else
        writer.U32(404).Text("text/plain").Rest("");
    return Send(FrameType::ResourceReply, writer.Bytes());
}

bool PageViewClient::AnswerNavigation(std::uint32_t id, bool allow)
{
    PayloadWriter writer;
    writer.U32(id).U32(allow ? 1 : 0);
    return Send(FrameType::NavigationReply, writer.Bytes());
}

// Runs on the reader thread until ReadFrame gives anything but a frame, so a clean end, a cut-off
// frame, an oversized length and a read error all lead to the same onClosed. A request with no
// callback set is refused at once instead of staying pending in the helper. One too short to hold
// an id is dropped, as there is nothing to answer.
void PageViewClient::ReadLoop()
{
    FrameDecoder decoder;
    Frame frame;
    while (ReadFrame(fd, decoder, frame) == ReadStatus::Frame) {
        PayloadReader payload(frame.payload);
        switch (frame.type) {
        case FrameType::Ready:
            if (callbacks.onReady)
                callbacks.onReady();
            break;
        case FrameType::PageMessage:
            if (auto message = ParsePageMessage(frame.payload); message && callbacks.onPageMessage)
                callbacks.onPageMessage(*message);
            break;
        case FrameType::ResourceRequest: {
            auto id = payload.U32();
            if (!id)
                break;
            std::string path(payload.Rest());
            if (callbacks.onResourceRequest)
                callbacks.onResourceRequest(*id, path);
            else
                AnswerResource(*id, std::nullopt);
            break;
        }
        case FrameType::NavigationRequest: {
            auto id = payload.U32();
            if (!id)
                break;
            std::string url(payload.Rest());
            if (callbacks.onNavigationRequest)
                callbacks.onNavigationRequest(*id, url);
            else
                AnswerNavigation(*id, false);
            break;
        }
        case FrameType::NewWindow:
            if (callbacks.onNewWindow)
                callbacks.onNewWindow(frame.payload);
            break;
        default:
            break;  // unknown types are skipped, the stream stays in step
        }
    }
    if (callbacks.onClosed)
        callbacks.onClosed();
}

void PageViewClient::Stop(std::chrono::milliseconds grace)
{
    // A second call finds pid at -1 and returns, so the destructor may follow an explicit Stop.
    if (pid <= 0)
        return;
    // End of our stream tells the helper to quit.
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + grace;
    bool exited = false;
    int status = 0;
    while (!exited) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD when the child was already collected, ends the
        // wait too, since waiting longer would bring nothing.
        if (got == pid || (got < 0 && errno != EINTR)) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block; it is repeated only when a signal
        // interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The shutdown that follows, in both directions, wakes a reader still blocked in read. Without
    // it the join could hang while some other process holds the helper's end open.
    howItEnded = DescribeExitStatus(status);
    ::shutdown(fd, SHUT_RDWR);
    if (reader.joinable())
        reader.join();
    {
        // Waits for a Send in progress, so the descriptor number is not freed for reuse under a
        // running write.
        std::lock_guard lock(writeMutex);
        ::close(fd);
        fd = -1;
    }
    pid = -1;
}

std::string DescribeExitStatus(int status)
{
    if (WIFSIGNALED(status)) {
        const char* name = ::strsignal(WTERMSIG(status));
        return "was ended by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : "");
    }
    return "exited with code " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

namespace {

constexpr const char* kLaunchLockName = "launch.lock";

// The lock of this process's current data folder; the descriptor stays open until replaced.
int heldLaunchLock = -1;

// True when another process holds the folder's lock, i.e. the folder is in use.
bool LaunchFolderInUse(const std::filesystem::path& folder)
{
    // Opened without O_CREAT, so the test leaves nothing behind, and a folder without a lock file
    // counts as free.
    const int lock = ::open((folder / kLaunchLockName).c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0)
        return false;
    // Only EWOULDBLOCK means that someone holds the lock. If the lock is gained here, the close
    // gives it up again.
    const bool busy = ::flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(lock);
    return busy;
}

} // namespace

std::optional<std::filesystem::path> MakeLaunchDataFolder(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return std::nullopt;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    fs::path fresh;
    for (long long stamp = now;; ++stamp) {
        fresh = root / std::to_string(stamp);
        // For a folder that already exists this returns false with no error, and the next number
        // is tried: with 1000 taken, the folder becomes 1001. Two launches in the same millisecond
        // therefore get different folders.
        if (fs::create_directory(fresh, ec))
            break;
        if (ec)
            return std::nullopt;
    }
    static std::mutex lockMutex;
    // heldLaunchLock is shared by the whole process, so calls take turns. Closing the old
    // descriptor releases the previous folder, which the sweep below may then remove.
    std::lock_guard guard(lockMutex);
    if (heldLaunchLock >= 0)
        ::close(heldLaunchLock);
    heldLaunchLock = ::open((fresh / kLaunchLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (heldLaunchLock >= 0)
        ::flock(heldLaunchLock, LOCK_EX | LOCK_NB);
    // Only folders named like ours are removed, so a wrong root loses nothing else.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        // "1712" qualifies for removal, while "cache" and "12a" do not.
        bool digits = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
        if (digits && entry.path() != fresh && entry.is_directory(ec) && !LaunchFolderInUse(entry.path()))
            fs::remove_all(entry.path(), ec);
    }
    return fresh;
}

} // namespace guitarfx::pageview
