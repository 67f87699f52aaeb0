/*
 * Runs the programs that the q8z tests talk to and finds out beforehand what they support.
 * Children write to a file that the parent polls, and the loopback helpers make the sockets
 * between the two sides. The capability questions start the openssl, gnutls or Python program, or
 * ask the linked libssl, and compare the suites it offers with those wanted. Their answers, with a
 * one-line reason for a refusal, are kept for the life of the process, so a repeated question
 * costs a lookup.
 */
#include "tests/q8z_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "orv/child_process.h"
#include "orv/test_tls_offer.h"

namespace q8z_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q8z-interop-XXXXXX").string();
    // On failure path_ stays empty, which the destructor takes as nothing to remove.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Descriptor 2 is duplicated from 1 after 1 is opened on the file, so standard output and error
// share one file and offset and neither overwrites the other. Without an input file the child
// reads end of file at once and cannot wait on the terminal.
ChildProcess::ChildProcess(const std::vector<std::string> &args, const std::string &out_file, const std::string &in_file)
    : pid_(orv::testing::spawn(args, {orv::testing::io_file(1, out_file), orv::testing::io_dup(2, 1),
                                      orv::testing::io_file(0, in_file.empty() ? "/dev/null" : in_file, O_RDONLY)})),
      out_file_(out_file) {}

ChildProcess::~ChildProcess() {
    // A reaped pid may already belong to another process, so the kill is for children not yet
    // waited for. The waitpid after it leaves no zombie.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string ChildProcess::output() const { return read_text_file(out_file_); }

bool ChildProcess::exited() const {
    // A child that could not be started counts as exited, which lets the polling loops below give
    // up at once.
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    // waitpid yields a child's status a single time, so it is stored here for a later wait().
    // Death by a signal is stored as -1.
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool ChildProcess::wait_for_output(const std::string &text, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Whether it had ended is known before its output is read: all it wrote is in the file.
        const bool ended = exited();
        if (output().find(text) != std::string::npos) return true;
        // The text is searched for before this test, so even a limit of zero gets one look at the
        // output.
        if (ended || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) {
            // Past the limit the child is killed and reaped, and the result is -1, the same as for
            // a child that a signal ended or that did not start. The blocking waitpid returns soon
            // because SIGKILL cannot be caught.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            reaped_ = true;
            return status_ = -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string read_text_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that is missing or cannot be opened gives an empty string, so polling output may
    // start before the child has written a thing.
    ss << in.rdbuf();
    return ss.str();
}

void write_text_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int listen_loopback(int *port) {
    // Close-on-exec keeps the listener out of the children started later; an inherited copy would
    // hold the port open after the test had closed its own.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is still 0, so the kernel picks a free one at bind and getsockname reads it
    // back. Parallel tests thus do not collide on a fixed number. After listen, a peer may connect
    // even before accept is called.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Blocks until the connection is made or refused. There is no retry, so the peer must be
    // listening already, for example once its port has shown up in its output.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int accept_from(int listener, const ChildProcess &peer, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Read before the poll on purpose: a peer may connect and exit at once, and its connection
        // then waits in the backlog. With ended true the poll still looks once, without waiting,
        // before giving up.
        const bool ended = peer.exited();
        pollfd p{listener, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop notice a peer that died without connecting long
        // before the limit is up.
        if (poll(&p, 1, ended ? 0 : 50) == 1) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (ended || std::chrono::steady_clock::now() >= end) return -1;
    }
}

int port_from_output(const std::string &output) {
    std::smatch m;
    static const std::regex accept_line(R"((?:ACCEPT [0-9.]+:|PORT )([0-9]+))");
    if (std::regex_search(output, m, accept_line)) return std::atoi(m[1].str().c_str());
    return 0;
}

// ---- What a peer can do ----

namespace {

const std::string kOpensslCommand = "/usr/bin/openssl";
const std::string kGnutlsCli = "/usr/bin/gnutls-cli";

const char *version_name(uint8_t version) {
    switch (version) {
        case 31: return "TLS 1.0";
        case 32: return "TLS 1.1";
        case 33: return "TLS 1.2";
        case 34: return "TLS 1.3";
        default: return "an unknown TLS version";
    }
}

const char *openssl_version_flag(uint8_t version) {
    switch (version) {
        case 31: return "-tls1";
        case 32: return "-tls1_1";
        case 34: return "-tls1_3";
        // 33 lands here, and so would a number outside 31 to 34.
        default: return "-tls1_2";
    }
}

// The cipher list as the peers are given it: TLS 1.0 and 1.1 need security level 0 (SHA-1).
std::string cipher_list(const TlsChoice &choice) {
    // "A:B" for version 32 becomes "A:B:@SECLEVEL=0"; from 33 on the peer's own default level
    // stays in force.
    return choice.version < 33 ? choice.ciphers + ":@SECLEVEL=0" : choice.ciphers;
}

// The suites a list names (not its @ directives).
std::vector<std::string> suites_named(const std::string &list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ':');) {
        // "A:B:@SECLEVEL=0" gives A and B. The names are later compared literally with a peer's
        // list, so an alias such as HIGH would be reported as missing.
        if (!name.empty() && name[0] != '@') out.push_back(name);
    }
    return out;
}

std::vector<std::string> missing_from(const std::vector<std::string> &wanted, const std::set<std::string> &have) {
    std::vector<std::string> out;
    for (const std::string &name : wanted) {
        if (have.count(name) == 0) out.push_back(name);
    }
    return out;
}

template <typename Names>
std::string joined(const Names &names) {
    std::string out;
    for (const std::string &name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// A peer's words for a one-line reason: runs of white space as one space, at most 400 characters.
std::string one_line(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // The cast matters because isspace is undefined for negative char values. Leading white
        // space is dropped, since a space is added just after other text.
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.size() > 400 ? out.substr(0, 400) + "..." : out;
}

std::string suites_feature(const TlsChoice &choice) {
    return choice.ciphers + " over " + version_name(choice.version);
}

std::string options_feature(const TlsChoice &choice) {
    std::string out;
    if (!choice.groups.empty()) out += "the groups " + choice.groups;
    // " or " joins the two parts because the probe server's failure alone does not tell which of
    // them was refused.
    if (!choice.sigalgs.empty()) out += std::string(out.empty() ? "" : " or ") + "the signature schemes " + choice.sigalgs;
    return out;
}

std::string key_of(const char *peer, const TlsChoice &choice) {
    // All the fields of the choice go into the key, so two choices that differ in one of them do
    // not share an answer.
    return std::string(peer) + "|" + std::to_string(choice.version) + "|" + choice.ciphers + "|" + choice.groups + "|" +
           choice.sigalgs;
}

// The answers of this process, by peer and question (a map's elements stay where they are).
const PeerAnswer &remembered(const std::string &key, const std::function<PeerAnswer()> &ask) {
    static std::mutex mutex;
    static std::map<std::string, PeerAnswer> answers;
    // The lock is held while ask() runs, so a second thread with the same question waits for the
    // answer instead of starting another probe. For the same reason ask() must not come back to
    // this function: the mutex is not recursive and the thread would block itself.
    const std::lock_guard<std::mutex> lock(mutex);
    auto it = answers.find(key);
    // Refusals are kept like successes. The reference handed out stays valid because entries are
    // not erased.
    if (it == answers.end()) it = answers.emplace(key, ask()).first;
    return it->second;
}

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error
};

CommandResult run_command(const std::vector<std::string> &args) {
    // Declared before the child, so the directory is removed after the child is gone.
    TempDir dir;
    ChildProcess child(args, dir.file("output.txt"));
    CommandResult result;
    // Waiting first means the output read next is complete. A program that could not be started
    // reports -1 and whatever output there is.
    result.status = child.started() ? child.wait() : -1;
    result.output = child.output();
    return result;
}

std::string command_line(const std::vector<std::string> &args) {
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) out += (i > 1 ? " " : "") + args[i];
    // For messages alone: the program is cut to its file name, and arguments with spaces are not
    // quoted, so the text may not be fit to paste into a shell.
    return "`" + std::filesystem::path(args[0]).filename().string() + " " + out + "`";
}

PeerAnswer ask_openssl(const TlsChoice &choice) {
    // With -s the tool lists just the suites usable at the given version and security level, not
    // everything the list expands to.
    std::vector<std::string> ciphers = {kOpensslCommand, "ciphers", "-s", openssl_version_flag(choice.version)};
    if (choice.version == 34) {
        ciphers.insert(ciphers.end(), {"-ciphersuites", choice.ciphers});
    } else {
        ciphers.push_back(cipher_list(choice));
    }
    const CommandResult listed = run_command(ciphers);
    std::set<std::string> have;
    if (listed.status == 0) {
        std::stringstream in(listed.output);
        // The listing is one line joined by colons; one_line() takes the newline off the last
        // name, which would otherwise not match.
        for (std::string word; std::getline(in, word, ':');) have.insert(one_line(word));
    }
    const std::vector<std::string> missing = missing_from(suites_named(choice.ciphers), have);
    if (listed.status != 0 || !missing.empty()) {
        const std::string listing = listed.status == 0 ? joined(have) + " (not " + joined(missing) + ")"
                                                       : "nothing: " + one_line(listed.output);
        return {false, "openssl lacks " + suites_feature(choice) + ": " + command_line(ciphers) + " lists " + listing};
    }
    // With no groups or schemes to check, the suites settle the answer and no server is started.
    if (choice.groups.empty() && choice.sigalgs.empty()) return {true, ""};
    // Groups and signature schemes: a server that gets as far as listening has taken them.
    std::vector<std::string> server = {kOpensslCommand, "s_server", "-nocert", "-accept", "127.0.0.1:0",
                                       "-naccept", "1"};
    if (!choice.groups.empty()) server.insert(server.end(), {"-groups", choice.groups});
    if (!choice.sigalgs.empty()) server.insert(server.end(), {"-sigalgs", choice.sigalgs});
    TempDir dir;
    // Port 0 lets the system choose, and no certificate is needed as no client connects. The
    // server would go on waiting, so the destructor of probe kills it, before dir is removed
    // because dir was declared first.
    const ChildProcess probe(server, dir.file("output.txt"));
    if (probe.started() && probe.wait_for_output("ACCEPT")) return {true, ""};
    return {false, "openssl lacks " + options_feature(choice) + ": " + command_line(server) + " says: " +
                       one_line(probe.output())};
}

std::string libssl_error() {
    char text[256] = "no error queued";
    // Takes the newest queued error, then empties the queue so that a later OpenSSL call in the
    // same thread is not blamed for it.
    const unsigned long code = ERR_peek_last_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

PeerAnswer ask_libssl(const TlsChoice &choice) {
    const std::string lacks = "libssl lacks " + suites_feature(choice) + ": ";
    const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    if (ctx == nullptr) return {false, lacks + "SSL_CTX_new: " + libssl_error()};
    // The version is turned back into OpenSSL's constant: 33 gives 0x0300 | 3 = 0x0303. An empty
    // result means that the whole offer was accepted.
    const std::string refused = orv::testing::apply_offer(
        ctx.get(), {0x0300 | (choice.version - 30), cipher_list(choice), choice.groups, choice.sigalgs, {}});
    if (!refused.empty()) return {false, lacks + "it refuses the " + refused};
    const std::unique_ptr<SSL, void (*)(SSL *)> ssl(SSL_new(ctx.get()), SSL_free);
    if (ssl == nullptr) return {false, lacks + "SSL_new: " + libssl_error()};
    // What the version and the security level leave of the list.
    STACK_OF(SSL_CIPHER) *supported = SSL_get1_supported_ciphers(ssl.get());
    std::set<std::string> have;
    // The stack may be null when no suite is left; have then stays empty and the reason says
    // "none".
    for (int i = 0; supported != nullptr && i < sk_SSL_CIPHER_num(supported); ++i) {
        have.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(supported, i)));
    }
    // The stack belongs to the caller but the ciphers in it do not, so it is freed without freeing
    // its elements.
    sk_SSL_CIPHER_free(supported);
    ERR_clear_error();
    const std::vector<std::string> missing = missing_from(suites_named(choice.ciphers), have);
    if (!missing.empty()) {
        return {false, lacks + "its suites at that version are " + (have.empty() ? std::string("none") : joined(have)) +
                           " (not " + joined(missing) + ")"};
    }
    return {true, ""};
}

PeerAnswer ask_python_ssl(const TlsChoice &choice) {
    // The minimum is first lowered as far as it goes, then the maximum and the minimum are set to
    // the wanted version, so the old minimum does not end up above the new maximum. set_ciphers
    // has no say over TLS 1.3 suites and is skipped for 34. The values come in through argv and
    // need no quoting inside the script.
    static const char *const probe =
        "import ssl, sys\n"
        "version, ciphers, curve = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
        "names = {31: 'TLSv1', 32: 'TLSv1_1', 33: 'TLSv1_2', 34: 'TLSv1_3'}\n"
        "try:\n"
        "    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "    ctx.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED\n"
        "    ctx.maximum_version = getattr(ssl.TLSVersion, names[version])\n"
        "    ctx.minimum_version = getattr(ssl.TLSVersion, names[version])\n"
        "    if version < 34:\n"
        "        ctx.set_ciphers(ciphers)\n"
        "    if curve:\n"
        "        ctx.set_ecdh_curve(curve)\n"
        "    have = [c['name'] for c in ctx.get_ciphers()]\n"
        "except (ssl.SSLError, ValueError, AttributeError) as error:\n"
        "    print('refused:', error)\n"
        "    sys.exit(0)\n"
        "missing = [n for n in ciphers.split(':') if n and not n.startswith('@') and n not in have]\n"
        "print('has all' if not missing else 'lists %s (not %s)' % (', '.join(have), ', '.join(missing)))\n";
    const std::vector<std::string> args = {Q8Z_PYTHON3, "-c", probe, std::to_string(choice.version),
                                           cipher_list(choice), choice.groups};
    const CommandResult result = run_command(args);
    // The script also exits with 0 when Python refuses a setting, so the status alone proves
    // nothing and the exact words are required. Signature schemes are not part of the question.
    if (result.status == 0 && one_line(result.output) == "has all") return {true, ""};
    std::string feature = suites_feature(choice);
    if (!choice.groups.empty()) feature += " with the curve " + choice.groups;
    return {false, "Python's ssl lacks " + feature + ": " + one_line(result.output)};
}

PeerAnswer ask_gnutls(const std::string &priority, uint16_t suite) {
    char code[16];
    // Formats the two bytes as gnutls-cli prints them: 0x009E becomes "0x00, 0x9e". Matching the
    // code avoids translating between OpenSSL's and GnuTLS's suite names.
    std::snprintf(code, sizeof(code), "0x%02x, 0x%02x", suite >> 8, suite & 0xff);
    char feature[32];
    std::snprintf(feature, sizeof(feature), "the suite 0x%04X", suite);
    const std::vector<std::string> args = {kGnutlsCli, "--list", "--priority", priority};
    const CommandResult listed = run_command(args);
    // One line per suite: "TLS_..._SHA256  0x00, 0x9e  TLS1.2"; then what the priority enables.
    std::string suites, summary;
    std::stringstream in(listed.output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("TLS_", 0) == 0) {
            // The first line with the code settles it. The names and the summary gathered
            // otherwise serve just to explain a refusal.
            if (line.find(code) != std::string::npos) return {true, ""};
            suites += (suites.empty() ? "" : ", ") + line.substr(0, line.find_first_of(" \t"));
        }
        for (const char *part : {"Protocols:", "Ciphers:", "MACs:", "Key Exchange Algorithms:"}) {
            if (line.rfind(part, 0) == 0) summary += " " + one_line(line) + ";";
        }
    }
    // A failed command is reported in its own words, for instance for a priority string it cannot
    // parse; otherwise the reason shows what the priority did enable.
    const std::string listing = listed.status != 0
                                    ? " fails: " + one_line(listed.output)
                                    : " lists " + (suites.empty() ? std::string("no suite") : suites) + ";" + summary;
    return {false, std::string("gnutls lacks ") + feature + " with the priority " + priority + ": " +
                       command_line(args) + listing};
}

}  // namespace

const PeerAnswer &openssl_can(const TlsChoice &choice) {
    // The lambda refers to choice by reference, which is fine because remembered() calls it before
    // returning and does not store it.
    return remembered(key_of("openssl", choice), [&] { return ask_openssl(choice); });
}

const PeerAnswer &libssl_can(const TlsChoice &choice) {
    return remembered(key_of("libssl", choice), [&] { return ask_libssl(choice); });
}

const PeerAnswer &python_ssl_can(const TlsChoice &choice) {
    return remembered(key_of("python", choice), [&] { return ask_python_ssl(choice); });
}

const PeerAnswer &gnutls_can(const std::string &priority, uint16_t suite) {
    // The suite goes into the key as a decimal number, so 0x009E with the priority NORMAL is kept
    // under "gnutls|NORMAL|158".
    return remembered("gnutls|" + priority + "|" + std::to_string(suite), [&] { return ask_gnutls(priority, suite); });
}

std::vector<std::string> openssl_command(const std::string &tool, const TlsChoice &choice,
                                         const std::vector<std::string> &rest) {
    std::vector<std::string> out = {kOpensslCommand, tool, openssl_version_flag(choice.version)};
    // TLS 1.3 suites have an option of their own; given to -cipher they would not be recognised.
    // Version, groups and schemes use the same flags as ask_openssl(), so a yes from openssl_can()
    // applies to the command built here.
    out.insert(out.end(), {choice.version == 34 ? "-ciphersuites" : "-cipher", cipher_list(choice)});
    if (!choice.groups.empty()) out.insert(out.end(), {"-groups", choice.groups});
    if (!choice.sigalgs.empty()) out.insert(out.end(), {"-sigalgs", choice.sigalgs});
    // The caller's arguments come last, after the ones derived from choice.
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace q8z_test
