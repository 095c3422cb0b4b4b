// The page-view helper: a GTK window with one WebKit view, driven by the editor over framed
// messages on stdin/stdout. Kept in its own process so the editor never links WebKit.
#include "platform/pageview/BridgeScripts.h"
#include "platform/pageview/Framing.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

using namespace guitarfx::pageview;

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kSchemePrefix = "app://";

// State used by the GTK and WebKit callbacks on the main thread. The reader thread leaves it alone
// and posts frames to the main loop instead, so the maps and the id counter need no lock. Each map
// entry owns one reference to its object, dropped when the answer arrives.
struct Helper {
    int outFd = -1;
    std::mutex writeMutex;
    WebKitWebView* view = nullptr;
    // Both maps draw on this one counter, so resource requests and navigations share a single run
    // of numbers.
    std::uint32_t nextId = 1;
    std::map<std::uint32_t, WebKitURISchemeRequest*> resourceRequests;
    std::map<std::uint32_t, WebKitPolicyDecision*> navigationDecisions;
};

Helper helper;

// A failed write is not reported here; the end of the session is noticed on the reading side, in
// ReadLoop.
void Send(FrameType type, std::string_view payload)
{
    std::lock_guard lock(helper.writeMutex);
    WriteFrame(helper.outFd, type, payload);
}

bool FromOwnScheme(const char* uri)
{
    return uri && std::strncmp(uri, kSchemePrefix, std::strlen(kSchemePrefix)) == 0;
}

// "app://host/path?query" -> "/path?query"
std::string PathWithQuery(const char* uri)
{
    std::string text = uri ? uri : "";
    std::size_t hostStart = std::strlen(kSchemePrefix);
    std::size_t slash = text.find('/', hostStart);
    std::string path = slash == std::string::npos ? "/" : text.substr(slash);
    return path;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer)
{
    std::uint32_t id = helper.nextId++;
    // The extra reference keeps the request alive after this handler returns, until AnswerResource
    // finishes it. It is stored before the frame goes out, so the id is known by the time a reply
    // can come.
    helper.resourceRequests[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    Send(FrameType::ResourceRequest,
         PayloadWriter().U32(id).Rest(PathWithQuery(webkit_uri_scheme_request_get_uri(request))).Bytes());
}

// Finishes the request the id names. An unknown id, or one already answered, is ignored, because
// the first answer removes the entry.
void AnswerResource(const Frame& frame)
{
    PayloadReader reader(frame.payload);
    auto id = reader.U32();
    auto status = reader.U32();
    auto mime = reader.Text();
    if (!id || !status || !mime)
        return;
    auto found = helper.resourceRequests.find(*id);
    if (found == helper.resourceRequests.end())
        return;
    // The pointer is copied out first because erase destroys the map entry. The entry's reference
    // now belongs to this function and is released at the end.
    WebKitURISchemeRequest* request = found->second;
    helper.resourceRequests.erase(found);

    std::string_view body = reader.Rest();
    // g_bytes_new copies the body, so the stream can still be read after RunFrame has deleted the
    // frame.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, *status, nullptr);
    // The MIME text is a view into the payload with no closing zero, so it needs a string of its
    // own for c_str.
    std::string contentType(*mime);
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
}

// Returning TRUE tells WebKit that the decision is taken over here. A new-window action is refused
// at once and only its address reported. Any other navigation is held by reference and waits until
// AnswerNavigation gets the editor's word.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;  // default handling of responses
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        Send(FrameType::NewWindow, uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    std::uint32_t id = helper.nextId++;
    helper.navigationDecisions[id] = WEBKIT_POLICY_DECISION(g_object_ref(decision));
    Send(FrameType::NavigationRequest, PayloadWriter().U32(id).Rest(uri ? uri : "").Bytes());
    return TRUE;
}

void AnswerNavigation(const Frame& frame)
{
    PayloadReader reader(frame.payload);
    auto id = reader.U32();
    auto allow = reader.U32();
    if (!id || !allow)
        return;
    auto found = helper.navigationDecisions.find(*id);
    if (found == helper.navigationDecisions.end())
        return;
    // Any nonzero value allows the navigation; the client sends 1 or 0.
    if (*allow)
        webkit_policy_decision_use(found->second);
    else
        webkit_policy_decision_ignore(found->second);
    g_object_unref(found->second);
    helper.navigationDecisions.erase(found);
}

// Reports the wanted address with the same frame that OnDecidePolicy uses for new-window actions.
// The null result tells WebKit that no view was made.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer)
{
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    Send(FrameType::NewWindow, uri ? uri : "");
    return nullptr;  // no window opens inside the application
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    // Only the page served from our own scheme reaches the editor.
    if (!FromOwnScheme(webkit_web_view_get_uri(helper.view)))
        return;
    // The value belongs to the result and is not released here, while the text made from it below
    // is ours and needs g_free.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    Send(FrameType::PageMessage, text);
    g_free(text);
}

void HandleFrame(const Frame& frame)
{
    switch (frame.type) {
    case FrameType::Navigate: {
        std::string url = frame.payload;
        webkit_web_view_load_uri(helper.view, url.c_str());
        break;
    }
    case FrameType::Evaluate:
        // The length is passed along, so the script does not depend on a closing zero. With no
        // callback given, its result and its errors are not reported back.
        webkit_web_view_evaluate_javascript(helper.view, frame.payload.data(),
                                            static_cast<gssize>(frame.payload.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        break;
    case FrameType::ResourceReply: AnswerResource(frame); break;
    case FrameType::NavigationReply: AnswerNavigation(frame); break;
    default: break;
    }
}

// Takes ownership of the frame that ReadLoop allocated. G_SOURCE_REMOVE makes the idle source run
// once, so the frame is deleted once.
gboolean RunFrame(gpointer data)
{
    auto* frame = static_cast<Frame*>(data);
    HandleFrame(*frame);
    delete frame;
    return G_SOURCE_REMOVE;
}

gboolean Quit(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// Runs on its own thread and only posts work, since GTK and WebKit calls belong on the main
// thread. Idle sources of equal priority run in the order they were added, so frames are handled
// as they arrived and Quit comes after the last of them.
void ReadLoop(int inFd)
{
    FrameDecoder decoder;
    Frame frame;
    while (ReadFrame(inFd, decoder, frame) == ReadStatus::Frame)
        g_idle_add(RunFrame, new Frame(std::move(frame)));
    g_idle_add(Quit, nullptr);
}

// A script for the top frame only, in the page's world or (with a name) an isolated one.
WebKitUserScript* DocumentStartScript(const char* source, const char* worldName = nullptr)
{
    if (worldName == nullptr)
        return webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    return webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, worldName, nullptr,
                                            nullptr);
}

// Code 2 marks a bad command line, apart from the 1 that main returns when the parent has gone.
// The client shows the number through HowItEnded.
int Usage()
{
    std::fprintf(stderr, "usage: guitarfx-pageview --data-dir DIR [--parent-pid PID] (--plug SOCKET_ID | --toplevel)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string dataDir;
    unsigned long plugId = 0;
    bool toplevel = false;
    long parentPid = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that lacks its value matches no branch below and ends in Usage.
        bool hasValue = i + 1 < argc;
        if (arg == "--data-dir" && hasValue)
            dataDir = argv[++i];
        else if (arg == "--plug" && hasValue)
            plugId = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--parent-pid" && hasValue)
            parentPid = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--toplevel")
            toplevel = true;
        else
            return Usage();
    }
    // Exactly one of the two modes must be chosen. With neither, both sides are true; with socket
    // 5 and --toplevel, both are false; either way they are equal and the usage text appears. A
    // socket id that is not a number parses as 0 and counts as missing.
    if (dataDir.empty() || (plugId == 0) == !toplevel)
        return Usage();

    // Go with the parent; it may have gone before prctl took effect.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parentPid != 0 && ::getppid() != parentPid)
        return 1;
    // On a stream that is not a socket, writing to a closed peer then gives an error instead of
    // ending the process. For sockets WriteAll already asks for this itself.
    std::signal(SIGPIPE, SIG_IGN);

    // Keep the framed stream on a private descriptor; stray library output goes to stderr. WebKit's
    // own processes must not inherit it, or the editor would not see the stream end with us.
    int inFd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    // Must be copied before the next line points stdout at stderr, or the frames would go there
    // too.
    helper.outFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::close(STDIN_FILENO);

    gtk_init(&argc, &argv);

    // Stored data and cache share the launch's folder, so removing that folder later takes both
    // away.
    WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
        "base-data-directory", dataDir.c_str(), "base-cache-directory", dataDir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(dataManager);
    webkit_web_context_register_uri_scheme(context, kScheme, OnSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The handler's name is part of the signal name, so only its messages arrive here. Connecting
    // before the handler is registered means no early message is missed.
    g_signal_connect(content, (std::string("script-message-received::") + kScriptHandlerName).c_str(),
                     G_CALLBACK(OnScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kScriptHandlerName,
                                                                         kBridgeWorldName);
    // All three scripts run at document start, before the page's own, which therefore find
    // emitEvent and IPlugSendMsg in place. Only the first goes into the bridge world; the window
    // events are what links it to the other two.
    webkit_user_content_manager_add_script(content, DocumentStartScript(kBridgeWorldScript, kBridgeWorldName));
    webkit_user_content_manager_add_script(content, DocumentStartScript(kBackendShimScript));
    webkit_user_content_manager_add_script(content, DocumentStartScript(kSendMessageUserScript));

    helper.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                               "user-content-manager", content, nullptr));
    // WebKit drops a page's own navigation to a data: page unless told otherwise; whether one
    // loads is the editor's decision, like every other navigation.
    webkit_settings_set_allow_top_navigation_to_data_urls(webkit_web_view_get_settings(helper.view), TRUE);
    g_signal_connect(helper.view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(helper.view, "create", G_CALLBACK(OnCreate), nullptr);

    // A plug window is embedded in the socket whose id was passed, while a top-level one stands
    // alone and gets a starting size.
    GtkWidget* window = toplevel ? gtk_window_new(GTK_WINDOW_TOPLEVEL) : gtk_plug_new(plugId);
    if (toplevel)
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    // Losing the window ends the main loop just as the end of the stream does.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(helper.view));
    gtk_widget_show_all(window);

    // Started only now because handling a frame needs helper.view. Frames that arrive before
    // gtk_main runs wait as idle sources.
    std::thread reader(ReadLoop, inFd);
    Send(FrameType::Ready, "");
    gtk_main();

    // The reader may still be blocked on a live stream (window closed): leave it with the process.
    reader.detach();
    // _Exit skips exit handlers and static destructors, which could otherwise tear down state
    // while the detached reader still runs. It need not flush stdio either, so that is done by
    // hand first.
    std::fflush(nullptr);
    std::_Exit(0);
}
