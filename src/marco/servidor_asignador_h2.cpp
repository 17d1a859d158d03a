/*
 * Supplies nghttp2 with an allocator that rounds small requests up to a 16-byte step and serves
 * them from a thread_local free list per class, while larger ones, or all of them when kListas is
 * false, go to malloc. Each block starts with a 16-byte header holding its class, which soltar and
 * cambiar read back to route it. Listed blocks go back to the system only when the thread's Listas
 * is destroyed.
 */
#include "marco/servidor_asignador_h2.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace marco::memoria_h2 {
namespace {

struct Libre {
  Libre* siguiente;
};

struct Listas {
  std::array<Libre*, kClases> cabeza{};
  ~Listas() {
    for (Libre* l : cabeza) {
      while (l) {
        Libre* s = l->siguiente;
        std::free(l);
        l = s;
      }
    }
  }
};

Listas& listas() {
  thread_local Listas l;
  return l;
}

}  // namespace

// The block's class (or kClases for a plain malloc) sits in the 16 bytes before it.
void* pedir(std::size_t n, void*) {
  // For example, n of 0 to 16 gives class 0, 17 gives class 1, 1024 gives 63, and 1025 gives
  // kClases, so it is served by malloc.
  const std::size_t clase = n == 0 ? 0 : (n - 1) / kPaso;
  if (clase >= kClases || !kListas) {
    // Keeps n + kCabecera from wrapping around.
    if (n > std::numeric_limits<std::size_t>::max() - kCabecera) return nullptr;
    auto* b = static_cast<unsigned char*>(std::malloc(n + kCabecera));
    if (!b) return nullptr;
    *reinterpret_cast<std::size_t*>(b) = kClases;
    return b + kCabecera;
  }
  Libre*& cabeza = listas().cabeza[clase];
  unsigned char* b;
  if (cabeza) {
    b = reinterpret_cast<unsigned char*>(cabeza);
    cabeza = cabeza->siguiente;
  } else {
    // The block is sized for its whole class, so any later request of that class can reuse it.
    b = static_cast<unsigned char*>(std::malloc((clase + 1) * kPaso + kCabecera));
    if (!b) return nullptr;
  }
  *reinterpret_cast<std::size_t*>(b) = clase;
  return b + kCabecera;
}

void soltar(void* p, void*) {
  if (!p) return;
  auto* b = static_cast<unsigned char*>(p) - kCabecera;
  const std::size_t clase = *reinterpret_cast<std::size_t*>(b);
  if (clase >= kClases) return std::free(b);
  auto* l = reinterpret_cast<Libre*>(b);
  // The block joins the calling thread's list, whichever thread allocated it.
  l->siguiente = listas().cabeza[clase];
  listas().cabeza[clase] = l;
}

void* pedir_ceros(std::size_t cuantos, std::size_t tam, void* u) {
  const std::size_t n = cuantos * tam;
  // Catches a product that wrapped around.
  if (tam != 0 && n / tam != cuantos) return nullptr;
  void* p = pedir(n, u);
  if (p) std::memset(p, 0, n);
  return p;
}

void* cambiar(void* p, std::size_t n, void* u) {
  if (!p) return pedir(n, u);
  auto* b = static_cast<unsigned char*>(p) - kCabecera;
  const std::size_t clase = *reinterpret_cast<std::size_t*>(b);
  // A class-2 block holds 48 bytes, so growing it to 40 keeps p.
  if (clase < kClases && n <= (clase + 1) * kPaso) return p;
  void* nuevo = pedir(n, u);
  if (!nuevo) return nullptr;
  // A plain-malloc block holds at least n bytes only if it grew; copy what the old one held.
  const std::size_t viejo = clase < kClases ? (clase + 1) * kPaso : malloc_usable_size(b) - kCabecera;
  std::memcpy(nuevo, p, std::min(viejo, n));
  soltar(p, u);
  return nuevo;
}

nghttp2_mem* asignador() {
  static nghttp2_mem m{nullptr, pedir, soltar, pedir_ceros, cambiar};
  return &m;
}

}  // namespace marco::memoria_h2
