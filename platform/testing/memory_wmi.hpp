/*
 * Each namespace entry keeps its connect error and its list of (WQL, result) answers, all under
 * one mutex that the connections share. The setup calls create or update entries. connect records
 * the attempt, checks the entry and hands out a MemoryConnection that keeps the provider alive.
 * That connection looks its answers up under the same lock when each query runs, so answers added
 * after connecting are still seen. Destroying a connection lowers the open count, and
 * ScopedWmiProvider installs any provider for a scope.
 */
#pragma once
// An in-memory WMI provider for tests: it answers each (namespace, query) pair
// with the rows or the error a test gave it, and records which namespaces were
// connected, which queries ran and how many connections are still open.
// Namespaces and queries match exactly as written. A namespace the test never
// named fails to connect with WBEM_E_INVALID_NAMESPACE; a query it never gave
// fails with WBEM_E_INVALID_CLASS.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/wmi.hpp"

namespace platform::testing {

// Construction goes only through create, because connect calls shared_from_this, which needs the
// object to be owned by a shared_ptr.
class MemoryWmi final : public wmi::Provider, public std::enable_shared_from_this<MemoryWmi> {
public:
    struct Query {
        std::string name_space;
        std::string wql;
        bool operator==(const Query&) const = default;
    };

    static std::shared_ptr<MemoryWmi> create() { return std::shared_ptr<MemoryWmi>(new MemoryWmi()); }

    // The namespace accepts connections (answering a query implies this).
    MemoryWmi& add_namespace(std::string name_space)
    {
        std::lock_guard lock(m_lock);
        // Clears a failure set earlier by fail_connect, so the namespace connects again.
        namespace_entry(name_space).connect_error.reset();
        return *this;
    }

    MemoryWmi& fail_connect(std::string name_space, WmiError error)
    {
        std::lock_guard lock(m_lock);
        namespace_entry(name_space).connect_error = std::move(error);
        return *this;
    }

    MemoryWmi& answer(std::string name_space, std::string wql, std::vector<wmi::Row> rows)
    {
        std::lock_guard lock(m_lock);
        // Answers accumulate, and a query returns the first one added, so a second answer for the
        // same WQL is never reached. Creating the entry here is also what makes the namespace
        // connectable.
        namespace_entry(name_space).answers.push_back({ std::move(wql), std::move(rows) });
        return *this;
    }

    MemoryWmi& fail_query(std::string name_space, std::string wql, WmiError error)
    {
        std::lock_guard lock(m_lock);
        namespace_entry(name_space).answers.push_back({ std::move(wql), std::unexpected(std::move(error)) });
        return *this;
    }

    // Every connection attempt, failed ones included, in order.
    std::vector<std::string> connections() const
    {
        std::lock_guard lock(m_lock);
        return m_connections;
    }

    std::vector<Query> queries() const
    {
        std::lock_guard lock(m_lock);
        return m_queries;
    }

    int open_connections() const
    {
        std::lock_guard lock(m_lock);
        return m_open;
    }

    std::expected<std::unique_ptr<wmi::Connection>, WmiError> connect(std::string_view name_space) override
    {
        std::lock_guard lock(m_lock);
        // Recorded before the lookup, so failed attempts appear in connections() too.
        m_connections.emplace_back(name_space);
        auto const* entry = find_namespace(name_space);
        // Only namespaces never named in any setup call reach this; one named solely through
        // answer or fail_query still connects.
        if (!entry)
            return std::unexpected(WmiError::hresult(0x8004100E));
        if (entry->connect_error)
            return std::unexpected(*entry->connect_error);
        // Counted only on success, matching the decrement in MemoryConnection's destructor.
        ++m_open;
        return std::make_unique<MemoryConnection>(shared_from_this(), std::string(name_space));
    }

private:
    struct Answer {
        std::string wql;
        std::expected<std::vector<wmi::Row>, WmiError> result;
    };
    struct Namespace {
        std::string name;
        std::optional<WmiError> connect_error;
        std::vector<Answer> answers;
    };

    // Holding the owner by shared_ptr lets a test drop its own reference while connections are
    // open, and the destructor still has the mutex and counter to update.
    class MemoryConnection final : public wmi::Connection {
    public:
        MemoryConnection(std::shared_ptr<MemoryWmi> owner, std::string name_space)
            : m_owner(std::move(owner))
            , m_namespace(std::move(name_space))
        {
        }
        ~MemoryConnection() override
        {
            std::lock_guard lock(m_owner->m_lock);
            --m_owner->m_open;
        }
        MemoryConnection(const MemoryConnection&) = delete;
        MemoryConnection& operator=(const MemoryConnection&) = delete;

        std::expected<std::vector<wmi::Row>, WmiError> query(std::string_view wql) override
        {
            std::lock_guard lock(m_owner->m_lock);
            // Every query is recorded, answered or not, with this connection's namespace.
            m_owner->m_queries.push_back({ m_namespace, std::string(wql) });
            if (auto const* entry = m_owner->find_namespace(m_namespace)) {
                for (auto const& answer : entry->answers) {
                    if (answer.wql == wql)
                        return answer.result;
                }
            }
            // Reached when the namespace has no answer with exactly this WQL text; no case folding
            // or whitespace trimming is applied.
            return std::unexpected(WmiError::hresult(0x80041010));
        }

    private:
        std::shared_ptr<MemoryWmi> m_owner;
        std::string m_namespace;
    };

    MemoryWmi() = default;

    // Linear search that creates an entry with no connect error and no answers when the name is
    // new. Callers hold m_lock.
    Namespace& namespace_entry(const std::string& name)
    {
        for (auto& entry : m_namespaces) {
            if (entry.name == name)
                return entry;
        }
        return m_namespaces.emplace_back(Namespace { name, std::nullopt, {} });
    }

    // Unlike namespace_entry it never creates, so lookups from connect and query leave the
    // configured set unchanged.
    const Namespace* find_namespace(std::string_view name) const
    {
        for (auto const& entry : m_namespaces) {
            if (entry.name == name)
                return &entry;
        }
        return nullptr;
    }

    mutable std::mutex m_lock;
    std::vector<Namespace> m_namespaces;
    std::vector<std::string> m_connections;
    std::vector<Query> m_queries;
    int m_open { 0 };
};

// Installs a provider for the scope's lifetime and puts the previous one back.
class ScopedWmiProvider {
public:
    explicit ScopedWmiProvider(std::shared_ptr<wmi::Provider> provider) : m_previous(wmi::set_provider(std::move(provider))) { }
    ~ScopedWmiProvider() { wmi::set_provider(std::move(m_previous)); }
    ScopedWmiProvider(const ScopedWmiProvider&) = delete;
    ScopedWmiProvider& operator=(const ScopedWmiProvider&) = delete;

private:
    std::shared_ptr<wmi::Provider> m_previous;
};

}
