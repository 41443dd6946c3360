#pragma once
// The page client's body: bytes read straight from the socket into room that
// was reserved once for the largest body allowed and is kept from download to
// download. Nothing is zero-filled ahead of the bytes, nothing is copied as
// the body grows, and a later page writes over memory an earlier one touched.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brevano::net {

// Room for up to capacity() bytes. Only the memory pages that bytes are
// written to are taken from the system, and they stay until the buffer goes.
class BodyBuffer {
public:
    BodyBuffer() = default;
    ~BodyBuffer();
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    // Room for `bytes`; grows only, and then the bytes held are dropped.
    void reserve(std::size_t bytes);
    std::size_t capacity() const { return m_capacity; }

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    // Marks the first `bytes` (at most capacity()) as held; writes nothing.
    void resize(std::size_t bytes);
    std::string_view view() const { return {m_data, m_size}; }

private:
    char* m_data = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
};

// PageClient::Body: the last answer's body. Read as a std::string_view.
class PageBody {
public:
    PageBody() = default;
    ~PageBody();
    PageBody(const PageBody&) = delete;
    PageBody& operator=(const PageBody&) = delete;

    std::string_view view() const { return m_body ? m_body->view() : std::string_view(); }
    operator std::string_view() const { return view(); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    std::string str() const { return std::string(view()); }
    bool operator==(std::string_view other) const { return view() == other; }

    // Replaces the body with a copy of `bytes`.
    PageBody& operator=(std::string_view bytes);

    // For the client: the buffer the next answer is read into (the one the
    // body before the last used), so that a failed download leaves the body
    // alone; keep() makes it the body once the answer is whole, giveBack()
    // returns it unused.
    std::unique_ptr<BodyBuffer> takeSpare();
    void keep(std::unique_ptr<BodyBuffer> answered);
    void giveBack(std::unique_ptr<BodyBuffer> spare);

private:
    std::unique_ptr<BodyBuffer> m_body;
    std::unique_ptr<BodyBuffer> m_spare;
};

} // namespace brevano::net
