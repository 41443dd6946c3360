/*
 * Keeps a body in a large reusable block and alternates between two of them. takeSpare hands out a
 * buffer to fill while the current body stays untouched; keep then makes it the body and retires
 * the old one as the next spare, while giveBack returns it without changing the body.
 */
#include "net/http/page_body.h"

#include <algorithm>
#include <cstring>
#include <new>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define BREVANO_RESERVE_WITH_MMAP 1
#endif

namespace brevano::net {
namespace {

#ifdef BREVANO_RESERVE_WITH_MMAP
// Address space only: the kernel hands out a page when it is first written.
char* reserveRoom(std::size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<char*>(p);
}
void releaseRoom(char* p, std::size_t bytes) { munmap(p, bytes); }
#else
// Default-initialised: not zero-filled; large blocks come untouched from the system.
char* reserveRoom(std::size_t bytes) { return new char[bytes]; }
void releaseRoom(char* p, std::size_t) { delete[] p; }
#endif

} // namespace

BodyBuffer::~BodyBuffer()
{
    if (m_data)
        releaseRoom(m_data, m_capacity);
}

void BodyBuffer::reserve(std::size_t bytes)
{
    if (bytes <= m_capacity)
        return;
    // Taken before the old block goes, so a bad_alloc leaves the buffer as it was.
    char* room = reserveRoom(bytes);
    if (m_data)
        releaseRoom(m_data, m_capacity);
    m_data = room;
    m_capacity = bytes;
    // The old bytes are not copied over: growing empties the buffer.
    m_size = 0;
}

// Never allocates: with a capacity of 4, resize(10) gives 4, so reserve comes first.
void BodyBuffer::resize(std::size_t bytes) { m_size = std::min(bytes, m_capacity); }

PageBody::~PageBody() = default;

PageBody& PageBody::operator=(std::string_view bytes)
{
    if (!m_body)
        m_body = std::make_unique<BodyBuffer>();
    m_body->reserve(bytes.size());
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!bytes.empty())
        std::memcpy(m_body->data(), bytes.data(), bytes.size());
    m_body->resize(bytes.size());
    return *this;
}

std::unique_ptr<BodyBuffer> PageBody::takeSpare()
{
    if (!m_spare)
        return std::make_unique<BodyBuffer>();
    return std::move(m_spare);
}

void PageBody::keep(std::unique_ptr<BodyBuffer> answered)
{
    m_spare = std::move(m_body);
    m_body = std::move(answered);
}

void PageBody::giveBack(std::unique_ptr<BodyBuffer> spare)
{
    // A spare already there stays; the one passed in is then freed on return.
    if (!m_spare)
        m_spare = std::move(spare);
}

} // namespace brevano::net
