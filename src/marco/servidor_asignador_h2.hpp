// Frame-internal: the memory of the h2c connections (nghttp2's blocks and the per-stream objects).
// nghttp2 allocates and frees many small blocks per stream; a per-thread free list per size
// class (16-byte steps up to 1 KiB) turns most of them into a pointer swap. A connection lives on
// one thread, so blocks normally return to the list they came from; a block freed on another
// thread simply joins that thread's list.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace marco::memoria_h2 {

constexpr std::size_t kPaso = 16, kClases = 64, kCabecera = 16;

// Under AddressSanitizer every block is a plain malloc, so that a use after free is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kListas = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kListas = false;
#else
constexpr bool kListas = true;
#endif
#else
constexpr bool kListas = true;
#endif

// A block of at least `n` bytes (n above the largest class: a plain malloc); nullptr when the
// system has none. The second argument of each is nghttp2's user data, unused.
void* pedir(std::size_t n, void*);
void soltar(void* p, void*);
void* pedir_ceros(std::size_t cuantos, std::size_t tam, void* u);
// Keeps `p` when `n` still fits its class; otherwise a new block with the old contents.
void* cambiar(void* p, std::size_t n, void* u);

// The lists as nghttp2 sees them.
nghttp2_mem* asignador();

}  // namespace marco::memoria_h2
