/*
 * Finds, stores and removes one password per server through libsecret's blocking calls, and runs
 * queued jobs on a separate thread. The three keyring functions name an item by the same service
 * and server attributes, so what one writes the others can find. A failure reported by libsecret
 * goes through fail(), which turns it into an Unavailable exception. Worker knows nothing of the
 * keyring: post() queues a function under a mutex, loop() takes it out and runs it unlocked, and
 * the destructor stops the loop and joins the thread.
 */
#include "keyring/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace keyring {
namespace {

// Items stored by secret-tool carry no schema name; they are found all the same.
const SecretSchema* schema() {
    // The entry with a null name ends the attribute list; new attributes go before it.
    static const SecretSchema kSchema = {"io.github.telvo.Telvo.Password",
                                         SECRET_SCHEMA_DONT_MATCH_NAME,
                                         {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of the error. The message is copied into the exception before unwinding frees
// the GError.
[[noreturn]] void fail(GError* raw) {
    const Error error(raw);
    throw Unavailable("the desktop keyring (Secret Service) can't be used: " +
                      std::string(error->message));
}

template <typename T>
struct ObjectUnref {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectUnref<T>>;

// libsecret wants zero-terminated strings, which a view does not promise, so callers keep this
// copy alive for the length of the call.
std::string text(std::string_view view) {
    return std::string(view);
}

}  // namespace

std::string itemLabel(std::string_view hostPort) {
    return "Telvo " + text(hostPort);
}

// A search rather than a plain look-up: that one says "none" for an item in a keyring left
// locked, and the user would be asked for a password the keyring holds.
std::optional<std::string> lookUp(std::string_view hostPort) {
    GError* error = nullptr;
    const Object<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
    if (error) fail(error);
    const auto server = text(hostPort);
    GHashTable* attributes = secret_attributes_build(schema(), "service", kServiceAttribute.data(),
                                                     "server", server.c_str(), nullptr);
    GList* items = secret_service_search_sync(
        service.get(), schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    // Released before the error check, since fail() throws and would skip it.
    g_hash_table_unref(attributes);
    if (error) fail(error);
    std::optional<std::string> password;
    bool locked = false;
    for (GList* at = items; at; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        // A locked item is only noted, because a later match may still be readable.
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        // The first readable secret wins; values of later matches are fetched too and must still
        // be released.
        if (SecretValue* value = secret_item_get_secret(item); value && !password) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            password.emplace(bytes, length);
            secret_value_unref(value);
        } else if (value) {
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    // With one locked and one readable item the password is returned; with only locked ones this
    // throws; with no items the result is empty.
    if (!password && locked)
        throw Unavailable(
            "the desktop keyring (Secret Service) is locked: unlock it (with its own program, "
            "or by logging in again)");
    return password;
}

// One item a server: one stored from a shell carries no schema name, so the keyring would
// keep it beside ours rather than replace it.
void store(std::string_view hostPort, std::string_view password) {
    // Runs first, so when it throws nothing is stored.
    forget(hostPort);
    GError* error = nullptr;
    const auto server = text(hostPort);
    const auto secret = text(password);
    const auto label = itemLabel(hostPort);
    const bool stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", kServiceAttribute.data(), "server", server.c_str(), nullptr);
    if (error) fail(error);
    if (!stored)
        throw Unavailable("the desktop keyring (Secret Service) did not store the password");
}

bool forget(std::string_view hostPort) {
    GError* error = nullptr;
    const auto server = text(hostPort);
    const bool removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", kServiceAttribute.data(),
                                   "server", server.c_str(), nullptr);
    // A false result alone means nothing matched; only the error tells a failure apart.
    if (error) fail(error);
    return removed;
}

// The thread uses the other members at once, so thread_ must stay the last one declared.
Worker::Worker() : thread_([this] { loop(); }) {}

Worker::~Worker() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so the loop can't miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

void Worker::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Worker::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tested before the queue is touched, so no further job starts once stopping is set.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so post() doesn't wait for a slow job and a job may itself post.
        // A job must catch its own exceptions: one that escapes ends the process.
        job();
    }
}

}  // namespace keyring
