// DESIGN: composing a mail with attachments in the user's mail program, by
// three ways tried in order: Thunderbird driven directly when it is the
// mailto handler, the desktop's Email portal on the session bus, xdg-email.
// Each call creates and releases everything it uses; only the body file and
// the copies for a sandboxed Thunderbird stay on disk.
// Threads: the crash-mail thread only. The portal way runs a private GLib
// main context pushed as that thread's default, so no other thread's context
// is touched; the xdg-email way blocks the thread for a bounded time.
//
// Sections: [SECTION] Helpers, [SECTION] Thunderbird, [SECTION] Portal,
// [SECTION] xdg-email, [SECTION] Order
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "crash/kvcrash.h"
#include "crash/kvcrash_internal.h"

namespace kvcrash::detail {

namespace {

// [SECTION] Helpers

Limits g_limits;

bool set(const char* name) {
    const char* v = getenv(name);
    return v && *v;
}

bool sandboxed_self() {
    return set("SNAP") || set("FLATPAK_ID");
}

std::string file_uri(const std::string& path) {
    return folder_uri(path); // same encoding: every byte but unreserved ones and '/'
}

// A value of Thunderbird's compose argument sits between single quotes and
// cannot carry one itself; dropping it keeps the value from ending early.
std::string tb_value(const std::string& v) {
    std::string out;
    for (char c : v)
        if (c != '\'')
            out += c;
    return out;
}

} // namespace

Limits& limits() {
    return g_limits;
}

std::string utf8_valid(const std::string& text) {
    gchar* v = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string r = v ? v : "";
    g_free(v);
    return r;
}

// [SECTION] Thunderbird

bool via_thunderbird(const std::string& to, const std::string& subject, const std::string& body,
                     const std::vector<std::string>& files) {
    if (sandboxed_self())
        return false;
    GAppInfo* ai = g_app_info_get_default_for_uri_scheme("mailto");
    if (!ai)
        return false;
    const char* id = g_app_info_get_id(ai);
    const char* cmd = g_app_info_get_commandline(ai);
    std::string search = std::string(id ? id : "") + " " + (cmd ? cmd : "");
    for (char& c : search)
        c = static_cast<char>(g_ascii_tolower(c));
    if (!cmd || search.find("thunderbird") == std::string::npos) {
        g_object_unref(ai);
        return false;
    }
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(cmd, &argc, &argv, nullptr)) {
        g_object_unref(ai);
        return false;
    }
    std::vector<std::string> words;
    for (gint i = 0; i < argc; ++i) {
        std::string w = argv[i];
        if (w.rfind("%", 0) == 0 || w.rfind("@@", 0) == 0)
            continue;
        words.push_back(w);
    }
    g_strfreev(argv);
    if (words.empty()) {
        g_object_unref(ai);
        return false;
    }
    // snapd writes its launchers as "env VAR=... /snap/bin/NAME %u", so the
    // snap's program need not be the first word.
    bool via_env = words[0] == "env" || words[0] == "/usr/bin/env";
    bool sandboxed = search.find("flatpak") != std::string::npos;
    for (size_t i = 0; i < words.size() && (i == 0 || via_env); ++i)
        if (words[i].rfind("/snap/", 0) == 0)
            sandboxed = true;
    g_object_unref(ai);

    std::string copy_dir;
    if (sandboxed) {
        const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        std::string base = dl ? dl : std::string(g_get_home_dir()) + "/Downloads";
        copy_dir = base + "/" + app().display_name + " crash report";
        g_mkdir_with_parents(copy_dir.c_str(), 0700);
    }
    std::vector<std::string> attach;
    for (const auto& f : files) {
        if (copy_dir.empty()) {
            attach.push_back(f);
            continue;
        }
        size_t s = f.rfind('/');
        std::string dst = copy_dir + "/" + (s == std::string::npos ? f : f.substr(s + 1));
        if (file_copy(f, dst))
            attach.push_back(dst);
    }

    std::string body_dir = copy_dir;
    if (body_dir.empty() && !files.empty()) {
        size_t s = files[0].rfind('/');
        if (s != std::string::npos)
            body_dir = files[0].substr(0, s);
    }
    if (body_dir.empty())
        body_dir = g_get_tmp_dir();
    // Thunderbird takes the body as a plain path (a file: address is not
    // accepted there), and a quote in it could end the value early: such a
    // folder gives way to the temporary one.
    if (body_dir.find('\'') != std::string::npos)
        body_dir = g_get_tmp_dir();
    if (body_dir.find('\'') != std::string::npos)
        body_dir = "/tmp";
    // A fresh private file: a fixed name in a shared folder could be a link
    // planted by someone else.
    std::string body_path = body_dir + "/mail-body-XXXXXX.txt";
    int fd = mkstemps(body_path.data(), 4);
    if (fd < 0)
        return false;
    fchmod(fd, 0600);
    size_t done = 0;
    while (done < body.size()) {
        ssize_t w = write(fd, body.data() + done, body.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    close(fd);

    std::string att;
    for (const auto& a : attach) {
        if (a.empty() || a[0] != '/')
            continue;
        if (!att.empty())
            att += ",";
        att += file_uri(a); // ',' and '\'' are encoded, so a name cannot split the list
    }
    std::string arg =
        "to='" + tb_value(to) + "',subject='" + tb_value(subject) + "',message='" + body_path + "'";
    if (!att.empty())
        arg += ",attachment='" + att + "'";

    std::vector<std::string> args = words;
    args.push_back("-compose");
    args.push_back(arg);
    std::vector<gchar*> cargv;
    for (auto& a : args)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    GError* err = nullptr;
    gboolean ok = g_spawn_async(nullptr, cargv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, &err);
    std::string line = "Thunderbird -compose";
    if (sandboxed)
        line += " (files copied to " + copy_dir + ")";
    if (!ok)
        line += std::string(": ") + (err && err->message ? err->message : "?");
    log(ok ? "INFO" : "WARN", line);
    g_clear_error(&err);
    return ok;
}

// [SECTION] Portal

namespace {

struct Response {
    GMainLoop* loop = nullptr;
    guint32 code = 99; // 99 = no answer yet
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
    auto* r = static_cast<Response*>(data);
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
        GVariant* dict = nullptr;
        guint32 code = 2;
        g_variant_get(params, "(u@a{sv})", &code, &dict);
        if (dict)
            g_variant_unref(dict);
        r->code = code;
    } else {
        r->code = 2;
    }
    g_main_loop_quit(r->loop);
}

gboolean on_timeout(gpointer data) {
    g_main_loop_quit(static_cast<Response*>(data)->loop);
    return G_SOURCE_REMOVE;
}

const char* const kPortalBus = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";

} // namespace

Compose via_portal(const std::string& to_in, const std::string& subject_in,
                   const std::string& body_in, const std::vector<std::string>& files) {
    // GLib rejects strings that are not UTF-8; a log cut at a byte limit can
    // end inside a character.
    std::string to = utf8_valid(to_in);
    std::string subject = utf8_valid(subject_in);
    std::string body = utf8_valid(body_in);

    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    Compose result = Compose::Failed;

    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        log("WARN", std::string("Mail portal: no session bus (") +
                        (err && err->message ? err->message : "?") + ")");
        g_clear_error(&err);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
        return result;
    }
    // A bus that goes away must not end the whole program.
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    std::string sender =
        g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : ":";
    sender = sender.substr(1);
    for (char& c : sender)
        if (c == '.')
            c = '_';
    std::string token = "kvcrash" + std::to_string(getpid());
    std::string req = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

    Response resp;
    resp.loop = g_main_loop_new(ctx, FALSE);
    guint sub = g_dbus_connection_signal_subscribe(
        bus, kPortalBus, "org.freedesktop.portal.Request", "Response", req.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &resp, nullptr);

    GUnixFDList* fds = g_unix_fd_list_new();
    GVariantBuilder handles;
    g_variant_builder_init(&handles, G_VARIANT_TYPE("ah"));
    for (const auto& f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        gint idx = g_unix_fd_list_append(fds, fd, nullptr);
        close(fd);
        if (idx >= 0)
            g_variant_builder_add(&handles, "h", idx);
    }

    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    guint32 version = 0;
    GVariant* vr = g_dbus_connection_call_sync(
        bus, kPortalBus, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.portal.Email", "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, g_limits.portal_version_ms, nullptr, nullptr);
    if (vr) {
        GVariant* inner = nullptr;
        g_variant_get(vr, "(v)", &inner);
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
            version = g_variant_get_uint32(inner);
        if (inner)
            g_variant_unref(inner);
        g_variant_unref(vr);
    }
    if (version > 2) {
        const gchar* one[] = {to.c_str(), nullptr};
        g_variant_builder_add(&opts, "{sv}", "addresses", g_variant_new_strv(one, 1));
    } else {
        g_variant_builder_add(&opts, "{sv}", "address", g_variant_new_string(to.c_str()));
    }
    g_variant_builder_add(&opts, "{sv}", "subject", g_variant_new_string(subject.c_str()));
    g_variant_builder_add(&opts, "{sv}", "body", g_variant_new_string(body.c_str()));
    g_variant_builder_add(&opts, "{sv}", "attachment_fds", g_variant_builder_end(&handles));

    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kPortalBus, kPortalPath, "org.freedesktop.portal.Email", "ComposeEmail",
        g_variant_new("(sa{sv})", "", &opts), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        g_limits.portal_call_ms, fds, nullptr, nullptr, &err);
    g_object_unref(fds);

    if (!reply) {
        log("WARN", std::string("Mail portal: ") + (err && err->message ? err->message : "?"));
        g_clear_error(&err);
    } else {
        g_variant_unref(reply);
        GSource* t = g_timeout_source_new(static_cast<guint>(g_limits.portal_answer_ms));
        g_source_set_callback(t, on_timeout, &resp, nullptr);
        g_source_attach(t, ctx);
        g_main_loop_run(resp.loop);
        g_source_destroy(t);
        g_source_unref(t);
        std::string what = resp.code == 99
                               ? "none (" + std::to_string(g_limits.portal_answer_ms / 1000) + " s)"
                               : std::to_string(resp.code);
        log(resp.code == 0 ? "INFO" : "WARN",
            "Mail portal v" + std::to_string(version) + ": response " + what);
        if (resp.code == 0)
            result = Compose::Done;
        else if (resp.code == 1)
            result = Compose::Cancelled; // the user said no
    }
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_main_loop_unref(resp.loop);
    g_object_unref(bus);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return result;
}

// [SECTION] xdg-email

bool via_xdg_email(const std::string& to, const std::string& subject, const std::string& body,
                   const std::vector<std::string>& files) {
    if (sandboxed_self())
        return false;
    std::vector<std::string> args = {"xdg-email",         "--utf8", "--subject",
                                     utf8_valid(subject), "--body", utf8_valid(body)};
    for (const auto& f : files) {
        args.push_back("--attach");
        args.push_back(f);
    }
    args.push_back(to);
    int pid = spawn(args, -1, false);
    if (pid < 0)
        return false;
    int status = 0;
    int waited = 0;
    bool ended = false;
    for (;;) {
        int r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR)
            return false;
        if (waited >= g_limits.xdg_email_ms)
            break;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        waited += 20;
    }
    if (!ended) {
        // Still running: it may hold the user's open composer, so it is not
        // killed; a helper thread reaps it whenever it ends.
        std::thread([pid] {
            int st = 0;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        log("WARN",
            "xdg-email: no exit within " + std::to_string(g_limits.xdg_email_ms / 1000) + " s");
        return false;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    log(code == 0 ? "INFO" : "WARN", "xdg-email: exit " + std::to_string(code));
    return code == 0;
}

// [SECTION] Order

Compose compose_with_attachments(const std::string& to, const std::string& subject,
                                 const std::string& body, const std::vector<std::string>& files) {
    if (via_thunderbird(to, subject, body, files))
        return Compose::Done;
    Compose p = via_portal(to, subject, body, files);
    if (p != Compose::Failed)
        return p; // a cancelled dialog is the user's answer
    if (via_xdg_email(to, subject, body, files))
        return Compose::Done;
    return Compose::Failed;
}

} // namespace kvcrash::detail
