// The memory module: allocation callbacks and owned blobs. All owned memory is zeroed before
// it goes back to the allocator.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "utils/q8z_safety.h"

namespace {

// Hands out and takes back heap memory through four replaceable callbacks, and builds the owning
// blob operations on top of them. Growth happens in q8z_realloc: q8z_alloc starts it from an empty
// blob, and q8z_dup adds a copy of the source bytes. Release goes through q8z_free, which wipes
// the bytes before the free callback sees them. g_initialized ties this together: callbacks can be
// replaced only while it is false, and allocating or releasing needs it true, so q8z_mem_init
// comes first and owned blobs must be freed before q8z_mem_cleanup.
bool g_initialized = false;
// Stays at 4096 until q8z_mem_init_impl stores the system's value; an init callback that does not
// call that function leaves it so.
uint32_t g_page_size = 4096;

q8z_mem_init_callback g_init_cb = q8z_mem_init_impl;
q8z_mem_cleanup_callback g_cleanup_cb = q8z_mem_cleanup_impl;
q8z_mem_malloc_callback g_malloc_cb = q8z_mem_malloc_mlock_impl;
q8z_mem_free_callback g_free_cb = q8z_mem_free_mlock_impl;

// Both callbacks change together, so that memory from std::malloc is not handed to munlock, which
// works on whole pages and would also unlock whatever shares them.
void use_plain_allocator() {
    g_malloc_cb = q8z_mem_malloc_no_mlock_impl;
    g_free_cb = q8z_mem_free_no_mlock_impl;
}

}  // namespace

extern "C" {

int q8z_mem_init_impl(void) {
    const long sysconf_rc = sysconf(_SC_PAGESIZE);
    // An unusable page size leaves -1 in q8z_errno: it has no code of its own.
    Q8Z_ENSURE(sysconf_rc > 0 && static_cast<unsigned long>(sysconf_rc) <= UINT32_MAX, -1);
    g_page_size = static_cast<uint32_t>(sysconf_rc);
    // Only the presence of the variable counts: Q8Z_DONT_MLOCK=0 selects the plain allocator too.
    // The unit-test flag is read here and nowhere later, so a test has to set it before
    // q8z_mem_init.
    if (std::getenv("Q8Z_DONT_MLOCK") != nullptr || q8z_in_unit_test()) {
        use_plain_allocator();
    }
    return 0;
}

int q8z_mem_cleanup_impl(void) {
    g_page_size = 4096;
    use_plain_allocator();
    return 0;
}

int q8z_mem_malloc_mlock_impl(void **ptr, uint32_t requested, uint32_t *allocated) {
    Q8Z_ENSURE_REF(ptr);
    Q8Z_ENSURE_REF(allocated);
    uint32_t rounded = 0;
    // Locking works on whole pages, so the block must not share one with other data. With
    // 4096-byte pages a request for 5000 bytes becomes 8192; a request whose rounded size passes
    // UINT32_MAX fails here, before anything is allocated.
    Q8Z_GUARD(q8z_align_to(requested, g_page_size, &rounded));
    *ptr = nullptr;
    if (rounded == 0) {
        // posix_memalign may hand back null for 0 bytes; nothing to lock.
        *allocated = 0;
        Q8Z_BAIL(Q8Z_ERR_ALLOC);
    }
    Q8Z_ENSURE(posix_memalign(ptr, g_page_size, rounded) == 0, Q8Z_ERR_ALLOC);
    *allocated = rounded;
    // Keeps the pages out of core dumps. madvise needs a page-aligned start, which posix_memalign
    // has just provided.
    if (madvise(*ptr, rounded, MADV_DONTDUMP) != 0) {
        q8z_mem_free_no_mlock_impl(*ptr, rounded);
        *ptr = nullptr;
        Q8Z_BAIL(Q8Z_ERR_MADVISE);
    }
    // Keeps the pages out of swap. It can fail at the process's locked-memory limit; nothing is
    // locked then, so the plain free is the right way back.
    if (mlock(*ptr, rounded) != 0) {
        q8z_mem_free_no_mlock_impl(*ptr, rounded);
        *ptr = nullptr;
        Q8Z_BAIL(Q8Z_ERR_MLOCK);
    }
    Q8Z_ENSURE(*ptr != nullptr, Q8Z_ERR_ALLOC);
    return 0;
}

// Unlocks before freeing, because afterwards the pages belong to the allocator again. A failed
// munlock is ignored and the block is still released.
int q8z_mem_free_mlock_impl(void *ptr, uint32_t size) {
    (void)munlock(ptr, size);
    std::free(ptr);
    return 0;
}

// Reports exactly the requested size, so a blob from here has no spare room and growing it by one
// byte moves it, whereas a page-rounded block can grow in place.
int q8z_mem_malloc_no_mlock_impl(void **ptr, uint32_t requested, uint32_t *allocated) {
    Q8Z_ENSURE_REF(ptr);
    Q8Z_ENSURE_REF(allocated);
    *ptr = std::malloc(requested);
    Q8Z_ENSURE(*ptr != nullptr, Q8Z_ERR_ALLOC);
    *allocated = requested;
    return 0;
}

int q8z_mem_free_no_mlock_impl(void *ptr, uint32_t /*size*/) {
    std::free(ptr);
    return 0;
}

// Refused after initialisation, since a block has to go back to the free callback that matches its
// allocation. The pointers are all checked before the first is stored, so a null one leaves the
// old set intact.
int q8z_mem_set_callbacks(q8z_mem_init_callback mem_init_callback, q8z_mem_cleanup_callback mem_cleanup_callback,
                          q8z_mem_malloc_callback mem_malloc_callback, q8z_mem_free_callback mem_free_callback) {
    Q8Z_ENSURE(!g_initialized, Q8Z_ERR_INITIALIZED);
    Q8Z_ENSURE_REF(mem_init_callback);
    Q8Z_ENSURE_REF(mem_cleanup_callback);
    Q8Z_ENSURE_REF(mem_malloc_callback);
    Q8Z_ENSURE_REF(mem_free_callback);
    g_init_cb = mem_init_callback;
    g_cleanup_cb = mem_cleanup_callback;
    g_malloc_cb = mem_malloc_callback;
    g_free_cb = mem_free_callback;
    return 0;
}

int q8z_mem_init(void) {
    Q8Z_GUARD(g_init_cb());
    g_initialized = true;
    return 0;
}

// The flag drops only after the callback succeeds; if it fails, the module still counts as
// initialised and blobs can still be freed.
int q8z_mem_cleanup(void) {
    Q8Z_ENSURE(g_initialized, Q8Z_ERR_NOT_INITIALIZED);
    Q8Z_GUARD(g_cleanup_cb());
    g_initialized = false;
    return 0;
}

bool q8z_mem_is_init(void) { return g_initialized; }

uint32_t q8z_mem_get_page_size(void) { return g_page_size; }

// Overwrites *b without looking at it: a block the blob already owned would be lost, so pass one
// that owns nothing.
int q8z_alloc(q8z_blob *b, uint32_t size) {
    Q8Z_ENSURE(g_initialized, Q8Z_ERR_NOT_INITIALIZED);
    Q8Z_ENSURE_REF(b);
    *b = q8z_blob{};
    Q8Z_GUARD(q8z_realloc(b, size));
    return 0;
}

int q8z_realloc(q8z_blob *b, uint32_t size) {
    Q8Z_ENSURE(g_initialized, Q8Z_ERR_NOT_INITIALIZED);
    Q8Z_ENSURE_REF(b);
    Q8Z_ENSURE(q8z_blob_is_growable(b), Q8Z_ERR_RESIZE_STATIC_BLOB);

    if (size == 0) {
        return q8z_free(b);
    }

    // The block is kept when the new size fits. Shrinking from 100 to 40 wipes bytes 40 to 99
    // first, so old contents do not linger beyond the end; growing within the block writes nothing
    // to the added bytes.
    if (size <= b->allocated) {
        if (size < b->size) {
            q8z_blob tail{};
            Q8Z_GUARD(q8z_blob_slice(b, &tail, size, b->size - size));
            Q8Z_GUARD(q8z_blob_zero(&tail));
        }
        b->size = size;
        return 0;
    }

    void *block = nullptr;
    uint32_t block_allocated = 0;
    // The blob has not been touched yet, so a failed allocation leaves the caller's data as it
    // was.
    Q8Z_GUARD(g_malloc_cb(&block, size, &block_allocated));
    // A replacement callback may report success and still return no block or a short one; copying
    // into that would run past its end.
    if (block == nullptr || block_allocated < size) {
        if (block != nullptr) {
            g_free_cb(block, block_allocated);
        }
        Q8Z_BAIL(Q8Z_ERR_ALLOC);
    }

    q8z_blob fresh{};
    fresh.data = static_cast<uint8_t *>(block);
    fresh.size = size;
    fresh.allocated = block_allocated;
    fresh.growable = 1;

    if (b->size > 0) {
        std::memcpy(fresh.data, b->data, b->size);
    }
    if (b->allocated != 0) {
        if (q8z_free(b) < 0) {
            // The old block is still ours: give up the new one (wiped) and keep the old.
            OPENSSL_cleanse(fresh.data, fresh.allocated);
            g_free_cb(fresh.data, fresh.allocated);
            return ::q8z::failure{};
        }
    }
    *b = fresh;
    return 0;
}

// Wipes, releases, then resets the blob to empty. A wipe that fails does not stop the release: its
// result is held in zero_rc and returned at the end. Without initialisation the bytes are wiped
// but the block is not released, and the blob keeps pointing at it.
int q8z_free(q8z_blob *b) {
    Q8Z_GUARD(q8z_blob_validate(b));
    // Ownership first: a view's bytes belong to somebody else and are left alone.
    Q8Z_ENSURE(q8z_blob_is_growable(b), Q8Z_ERR_FREE_STATIC_BLOB);
    const int zero_rc = q8z_blob_zero(b);
    Q8Z_ENSURE(g_initialized, Q8Z_ERR_NOT_INITIALIZED);
    Q8Z_GUARD(g_free_cb(b->data, b->allocated));
    *b = q8z_blob{};
    Q8Z_GUARD(zero_rc);
    return 0;
}

// For objects held by a bare pointer: wraps them in a temporary owning blob so that q8z_free does
// the wiping. Null is accepted and does nothing. The caller's pointer is cleared before q8z_free
// runs, so it is null even if that fails; size must cover the whole object, as only that many
// bytes are wiped.
int q8z_free_object(uint8_t **p_data, uint32_t size) {
    Q8Z_ENSURE_REF(p_data);
    if (*p_data == nullptr) {
        return 0;
    }
    Q8Z_ENSURE(g_initialized, Q8Z_ERR_NOT_INITIALIZED);
    q8z_blob b{};
    b.data = *p_data;
    b.size = size;
    b.allocated = size;
    b.growable = 1;
    *p_data = nullptr;
    Q8Z_GUARD(q8z_free(&b));
    return 0;
}

// The target must be empty, or its block would be overwritten and lost, and an empty source is an
// error rather than an empty copy. The result owns its own bytes.
int q8z_dup(const q8z_blob *from, q8z_blob *to) {
    Q8Z_ENSURE(g_initialized, Q8Z_ERR_NOT_INITIALIZED);
    Q8Z_ENSURE_REF(from);
    Q8Z_ENSURE_REF(to);
    Q8Z_ENSURE(to->size == 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(to->data == nullptr, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(from->size != 0, Q8Z_ERR_SAFETY);
    Q8Z_ENSURE(from->data != nullptr, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_alloc(to, from->size));
    std::memcpy(to->data, from->data, from->size);
    return 0;
}

// Unlike q8z_free, accepts a view: its bytes are zeroed, but with allocated at 0 nothing is
// released and the blob still points at them.
int q8z_blob_zeroize_free(q8z_blob *b) {
    Q8Z_ENSURE(g_initialized, Q8Z_ERR_NOT_INITIALIZED);
    Q8Z_ENSURE_REF(b);
    Q8Z_GUARD(q8z_blob_zero(b));
    if (b->allocated != 0) {
        Q8Z_GUARD(q8z_free(b));
    }
    return 0;
}

// Uses memmove, so the ranges may overlap. A null pointer is an error even when size is 0.
void *q8z_ensure_memcpy_trace(void *to, const void *from, uint32_t size, const char *debug_str) {
    if (to == nullptr || from == nullptr) {
        q8z_error_set_without_trace(Q8Z_ERR_NULL, debug_str);
        return nullptr;
    }
    std::memmove(to, from, size);
    return to;
}

// A constant from the headers this was built with, which need not equal the version of the library
// loaded at run time.
unsigned long q8z_get_openssl_version(void) { return OPENSSL_VERSION_NUMBER; }

}  // extern "C"
