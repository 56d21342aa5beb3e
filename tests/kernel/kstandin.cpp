// SPDX-License-Identifier: GPL-2.0-only
// The runtime of the host stand-in for the Linux 3.0 kernel: the kernel
// symbols a chip driver calls (with C linkage) and the ktest API that
// looks into them.
//
// One global kernel, guarded by a few locks:
//   core_lock   the I2C core (adapters, clients, drivers), the module and
//               the V4L2 records; recursive, as probe and remove run under
//               it and may call back into the kernel
//   state_lock  the log, the heap, the mutex registry and the reports
// An adapter's bus lock serialises its transfers, as the real I2C core's
// does. Kernel mutexes are host mutexes, one per struct mutex, found by
// the struct's address.
#include "ktest.h"

#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <media/v4l2-chip-ident.h>
#include <media/v4l2-common.h>

#include <elf.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

// What the module build links in; absent when the program has no module.
extern "C" {
// Weak, so its address is null when no module is linked in; the code tests &__this_module before
// it reads a field.
extern struct module __this_module __attribute__((weak));
// Declared as a single entry, but the symbol is the start of a table that modinfo walks until an
// entry with an empty name.
extern const struct i2c_device_id __mod_i2c_device_table
    __attribute__((weak));
}

namespace {

// ---- State ----------------------------------------------------------------

struct HostLock {
  // The lock that makes threads wait; the fields of the kernel's struct mutex are only kept in
  // step with it.
  std::mutex m;
  std::string name;
  // Read without m by the checks for recursive locking and for unlocking
  // by another thread, so atomic.
  std::atomic<bool> held{false};
  // The default id stands for no thread; mutex_unlock puts it back.
  std::atomic<std::thread::id> owner{};
};

// An i2c_adapter with its host side. The algo_data of adap points back here, so the object must
// stay at one address; the map therefore holds it by unique_ptr.
struct Adapter {
  i2c_adapter adap{};
  // Not owned. May be null: transfers then return -ENXIO and lock events pass the adapter by.
  ktest::BusDevice *bus = nullptr;
  std::mutex bus_lock;
  // Guarded by bus_lock. Counts calls of i2c_transfer, so the retries within one call add nothing.
  std::size_t transfers = 0;
};

// An i2c_client with its records. client.dev.init_name points into dev_name, so the object must
// not move once create_client has filled it.
struct Client {
  i2c_client client{};
  std::string dev_name;
  // What the last probe returned; 0 also when no driver was ever tried.
  int probe_result = 0;
};

// A device declared for an adapter number, which becomes a client when add_adapter brings up that
// number.
struct BoardDevice {
  int nr;
  i2c_board_info info;
};

struct Kernel {
  // core_lock
  std::map<int, std::unique_ptr<Adapter>> adapters;
  std::vector<std::unique_ptr<Client>> clients;  // creation order
  std::vector<i2c_driver *> drivers;             // registration order
  // A client enters after its probe succeeded and leaves before its remove runs, so it is absent
  // from here during both calls.
  std::vector<i2c_client *> bound;               // binding order
  std::vector<BoardDevice> board;
  std::vector<std::string> driver_calls;
  // An error for the next i2c_register_driver call, which clears it again; 0 means no failure.
  int fail_registration = 0;
  bool module_loaded = false;
  // Registered subdevs that the module owns. While it is above zero, unload_module refuses.
  int module_refs = 0;
  v4l2_device host{};
  std::vector<v4l2_subdev *> host_subdevs;
  // Every call is noted, also one with a null or an unregistered subdev.
  std::vector<v4l2_subdev *> unregister_calls;
  std::vector<ktest::ChipIdentCall> chip_ident_calls;
  // Unlike fail_registration this stays in force until it is set to 0 or reset runs;
  // fail_query_fill works the same way.
  int fail_chip_ident = 0;
  std::vector<ktest::QueryFillCall> query_fill_calls;
  int fail_query_fill = 0;

  // state_lock
  std::vector<std::pair<std::string, bool>> log;  // text, from the module
  // Live blocks only, keyed by address. Zero-byte allocations are not entered.
  std::map<const void *, ktest::Allocation> heap;
  // The same blocks in order of allocation, which the map, sorted by address, cannot give. kmalloc
  // and kfree must change both together.
  std::vector<const void *> heap_order;
  // Successful allocations since the last reset; kfree does not lower it.
  std::size_t allocation_count = 0;
  // A countdown: 1 fails the next kmalloc, 2 the one after it, 0 none.
  int fail_allocation_in = 0;
  // Shared ownership lets a thread inside a mutex call keep its HostLock while another thread
  // drops the entry.
  std::map<const mutex *, std::shared_ptr<HostLock>> mutexes;
  std::vector<std::string> violations;
  std::function<void(const std::string &)> violation_handler;
  std::map<std::thread::id, int> thread_ids;
};

std::recursive_mutex core_lock;
// Not recursive. report, thread_number and printk take it themselves, so none of them may be
// called with it held.
std::mutex state_lock;
// The live adapters, for the transfer and lock paths, which must not wait
// for core_lock (a probe holds it while it waits for the driver's mutex).
std::mutex buses_lock;
// Raw pointers to adapters owned by the map in Kernel. remove_adapter takes the entry out before
// it frees the adapter.
std::vector<Adapter *> live_adapters;

Kernel &kernel() {
  // The language makes this first construction thread-safe; access to the fields still needs the
  // lock named in Kernel.
  static Kernel *k = new Kernel;  // never destroyed: threads may outlive main
  return *k;
}

// Set while the core itself prints, so that its lines are told apart from
// the module's.
thread_local bool core_printing = false;

// Records a violation and passes it to the handler, if one is set. The caller must not hold
// state_lock.
void report(const std::string &what) {
  std::function<void(const std::string &)> handler;
  {
    std::lock_guard<std::mutex> g(state_lock);
    kernel().violations.push_back(what);
    // Copied so that it can run after state_lock is released; a handler may then call functions
    // such as violations(), which take that lock.
    handler = kernel().violation_handler;
  }
  if (handler) handler(what);
}

// Gives threads small numbers in the order they first ask: the first gets 0, the second 1. reset
// clears the table, so numbering then starts over.
int thread_number() {
  std::lock_guard<std::mutex> g(state_lock);
  auto &ids = kernel().thread_ids;
  auto it = ids.find(std::this_thread::get_id());
  if (it != ids.end()) return it->second;
  // The size before the insertion is the next free number, since entries are never removed singly.
  int n = static_cast<int>(ids.size());
  ids.emplace(std::this_thread::get_id(), n);
  return n;
}

// Formats in two passes, one to measure and one to write, so that a line of any length fits.
std::string format(const char *fmt, va_list ap) {
  va_list copy;
  // vsnprintf uses up its va_list, so the measuring pass gets a copy and ap stays fresh for the
  // second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A negative count is a formatting error and gives an empty string.
  if (n < 0) return {};
  // One byte more for the terminating NUL, cut off again below: "abc" gives n = 3, a buffer of 4
  // and a string of 3.
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(s.data(), s.size(), fmt, ap);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// The attribute lets the compiler check the arguments against the format; it stands on a
// declaration of its own because GCC does not take it in this place on a definition.
std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = format(fmt, ap);
  va_end(ap);
  return s;
}

// printk on behalf of the kernel itself.
void core_printk(const std::string &line) {
  // The flag is per thread, so a line the module prints from another thread at the same moment is
  // still marked as the module's.
  core_printing = true;
  // The line is passed as an argument, not as the format, so a percent sign in a device or driver
  // name is printed as it is.
  printk("%s", line.c_str());
  core_printing = false;
}

// ---- Lock events to the buses -------------------------------------------

void tell_buses(const mutex *lock, const std::string &name, bool locked) {
  // Built before buses_lock is taken, since thread_number takes state_lock; the two locks are thus
  // not nested.
  ktest::LockEvent ev{name, lock, thread_number(), locked};
  // Held while every bus hears the event, so lock_event must not call i2c_transfer or mutex_lock,
  // which take this non-recursive lock too.
  std::lock_guard<std::mutex> g(buses_lock);
  for (Adapter *a : live_adapters)
    if (a->bus) a->bus->lock_event(ev);
}

// Finds the host lock behind a struct mutex, or reports the operation op and returns null. Callers
// then give up without touching the lock.
std::shared_ptr<HostLock> find_lock(const mutex *lock, const char *op) {
  {
    std::lock_guard<std::mutex> g(state_lock);
    auto it = kernel().mutexes.find(lock);
    // The address alone is not enough: memory that was reused or overwritten may lie where a mutex
    // once was. magic must still hold the pointer that __mutex_init stored.
    if (it != kernel().mutexes.end() && lock->magic == it->second.get())
      return it->second;
  }
  // Outside the block above, because report takes state_lock itself.
  report(strprintf("%s: mutex %p was never initialised with mutex_init", op,
                   static_cast<const void *>(lock)));
  return nullptr;
}

// ---- I2C core -----------------------------------------------------------

Client *client_of(const i2c_client *c) {
  // Only addresses are compared and c is not read, so a null pointer or one to a destroyed client
  // simply finds nothing.
  for (auto &cl : kernel().clients)
    if (&cl->client == c) return cl.get();
  return nullptr;
}

// Returns the table entry itself, as probe is given it. The table ends at an empty name; a null
// table matches nothing.
const i2c_device_id *match_id(const i2c_device_id *id, const i2c_client *c) {
  if (!id) return nullptr;
  for (; id->name[0]; id++)
    if (std::strcmp(c->name, id->name) == 0) return id;
  return nullptr;
}

// Binds the driver to the client if it names the client; true when bound.
bool try_probe(i2c_driver *drv, Client *cl) {
  i2c_client *c = &cl->client;
  const i2c_device_id *id = match_id(drv->id_table, c);
  // No match leaves no trace: neither driver_calls nor probe_result changes.
  if (!id || !drv->probe) return false;
  // Set before probe runs, because v4l2_i2c_subdev_init, called from a probe, reads the driver's
  // name and owner through the client.
  c->driver = drv;
  c->dev.driver = &drv->driver;
  int ret = drv->probe(c, id);
  cl->probe_result = ret;
  std::string call = "probe " + cl->dev_name + " " + drv->driver.name;
  if (ret) call += " -> " + std::to_string(ret);
  // Noted after probe returns, so whatever a nested probe or remove notes comes earlier in the
  // list.
  kernel().driver_calls.push_back(call);
  if (ret) {
    // Undo the binding, so that the next driver finds the client free and no client data points at
    // what the failed probe may have freed.
    c->driver = nullptr;
    c->dev.driver = nullptr;
    i2c_set_clientdata(c, nullptr);
    // The driver core reports failures other than "not my device".
    if (ret != -ENODEV && ret != -ENXIO)
      core_printk(strprintf(KERN_WARNING "%s: probe of %s failed with error %d\n",
                            drv->driver.name, cl->dev_name.c_str(), ret));
    return false;
  }
  // Entered only now, so ktest::bound is false while the probe is still running.
  kernel().bound.push_back(c);
  return true;
}

// Detaches the driver from a client; does nothing for a client that is not bound, so
// destroy_client can call it in either case.
void unbind(Client *cl) {
  i2c_client *c = &cl->client;
  auto &b = kernel().bound;
  auto it = std::find(b.begin(), b.end(), c);
  if (it == b.end()) return;
  // Taken out before remove is called, so a second unbind of this client from within remove finds
  // nothing to do.
  b.erase(it);
  i2c_driver *drv = c->driver;
  int status = 0;
  if (drv && drv->remove) status = drv->remove(c);
  std::string call = "remove " + cl->dev_name + " " + (drv ? drv->driver.name : "?");
  if (status) call += " -> " + std::to_string(status);
  kernel().driver_calls.push_back(call);
  c->dev.driver = nullptr;
  // When remove fails, the client keeps its driver pointer and its data, though it no longer
  // counts as bound. i2c_register_driver passes over such a client, as its driver is not null.
  if (status == 0) {
    c->driver = nullptr;
    i2c_set_clientdata(c, nullptr);
  }
}

void attach_new_client(Client *cl) {
  // Drivers are tried in registration order until one binds; a failed probe moves on to the next.
  // The loop walks the live list, so a probe run from here must not add or delete drivers.
  for (i2c_driver *drv : kernel().drivers)
    if (try_probe(drv, cl)) return;
}

// Creates a client and offers it to the drivers. Null means a bad or an occupied address; a client
// that no driver took is still returned. The caller holds core_lock.
i2c_client *create_client(Adapter *a, const i2c_board_info *info) {
  int nr = a->adap.nr;
  // Without the ten-bit flag the highest address accepted is 0x7f, so 0x80 is refused.
  if (info->addr > 0x7f && !(info->flags & I2C_CLIENT_TEN)) {
    core_printk(strprintf(KERN_ERR "i2c-core: Invalid 7-bit address 0x%02x\n",
                          info->addr));
    return nullptr;
  }
  // One address can be taken once per adapter; the same address on another adapter is no conflict.
  for (auto &cl : kernel().clients)
    if (cl->client.adapter == &a->adap && cl->client.addr == info->addr) {
      core_printk(strprintf(KERN_ERR "i2c i2c-%d: Failed to register i2c client %s at 0x%02x (%d)\n",
                            nr, info->type, info->addr, -EBUSY));
      return nullptr;
    }
  auto cl = std::make_unique<Client>();
  i2c_client *c = &cl->client;
  c->adapter = &a->adap;
  c->dev.platform_data = info->platform_data;
  c->flags = info->flags;
  c->addr = info->addr;
  c->irq = info->irq;
  // Cut to fit the array if the type is too long; match_id then compares the shortened name.
  strlcpy(c->name, info->type, sizeof(c->name));
  c->detected.next = c->detected.prev = &c->detected;
  // Bus number and address in hex, with 0xa000 marking ten-bit addresses: 0x21 on bus 1 gives
  // "1-0021", ten-bit 0x150 gives "1-a150".
  cl->dev_name = strprintf("%d-%04x", nr,
                           c->addr | ((c->flags & I2C_CLIENT_TEN) ? 0xa000 : 0));
  c->dev.init_name = cl->dev_name.c_str();
  c->dev.parent = &a->adap.dev;
  // Stays valid after the move below, which hands over ownership but leaves the object where it
  // is.
  Client *raw = cl.get();
  // Entered before any probe runs, so that lookups through client_of already find the client
  // during its own probe.
  kernel().clients.push_back(std::move(cl));
  attach_new_client(raw);
  return c;
}

// Unbinds first, so that remove still sees a live client, then frees it. Pointers to the client
// are invalid afterwards.
void destroy_client(Client *cl) {
  unbind(cl);
  auto &v = kernel().clients;
  v.erase(std::remove_if(v.begin(), v.end(),
                         [&](const std::unique_ptr<Client> &p) { return p.get() == cl; }),
          v.end());
}

// The algorithm of every adapter: the bus device performs the transfer.
int standin_master_xfer(i2c_adapter *adap, i2c_msg *msgs, int num) {
  // The way back from the kernel's struct to the Adapter, set in add_adapter.
  auto *a = static_cast<Adapter *>(adap->algo_data);
  if (!a->bus) return -ENXIO;  // nothing acknowledges the address
  return a->bus->master_xfer(msgs, num);
}

u32 standin_functionality(i2c_adapter *) { return I2C_FUNC_I2C; }

const i2c_algorithm standin_algo = {standin_master_xfer, standin_functionality};

// ---- Module information -------------------------------------------------

template <class Ehdr, class Shdr>
std::string elf_section(std::ifstream &f, const char *wanted) {
  Ehdr eh;
  // The caller has already read the first bytes to learn the class, so go back to the start for
  // the whole header.
  f.seekg(0);
  if (!f.read(reinterpret_cast<char *>(&eh), sizeof eh)) return {};
  std::vector<Shdr> sh(eh.e_shnum);
  f.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!f.read(reinterpret_cast<char *>(sh.data()),
              static_cast<std::streamsize>(sh.size() * sizeof(Shdr))))
    return {};
  // e_shstrndx picks the section that holds the section names; without it no section can be found
  // by name.
  if (eh.e_shstrndx >= sh.size()) return {};
  auto read = [&](const Shdr &s) {
    // Sized from the section header and filled with zeros, so a short read leaves zeros at the
    // end.
    std::string data(s.sh_size, '\0');
    f.seekg(static_cast<std::streamoff>(s.sh_offset));
    f.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
  };
  // Section headers hold offsets into this string, not names. Each offset is checked against its
  // size before the comparison.
  std::string names = read(sh[eh.e_shstrndx]);
  for (const Shdr &s : sh)
    if (s.sh_name < names.size() && std::strcmp(names.c_str() + s.sh_name, wanted) == 0)
      return read(s);
  return {};
}

// The .modinfo section of the running program, where the module's
// MODULE_* tags are.
std::string modinfo_section() {
  // On Linux this link leads to the running executable, so the tags are found only when the module
  // is linked into the program itself.
  std::ifstream f("/proc/self/exe", std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  if (!f.read(reinterpret_cast<char *>(ident), EI_NIDENT)) return {};
  // The ident bytes have the same layout in both classes, so the class can be read before choosing
  // the 32-bit or the 64-bit structures.
  if (ident[EI_CLASS] == ELFCLASS64)
    return elf_section<Elf64_Ehdr, Elf64_Shdr>(f, ".modinfo");
  return elf_section<Elf32_Ehdr, Elf32_Shdr>(f, ".modinfo");
}

}  // namespace

// ---- Kernel symbols -----------------------------------------------------

extern "C" {

// Formats a line, adds it to the log and returns its length. A level prefix such as KERN_ERR is
// part of the text and stays in it.
int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = format(fmt, ap);
  va_end(ap);
  // Echoed to stderr when the variable is set, whatever its value.
  if (std::getenv("KTEST_PRINTK")) std::fputs(line.c_str(), stderr);
  std::lock_guard<std::mutex> g(state_lock);
  // The flag says that the line is the module's, which is what driver_log selects by.
  kernel().log.emplace_back(line, !core_printing);
  return static_cast<int>(line.size());
}

// Copies as much as fits, ends it with a NUL and returns the full length of src, so a result of
// size or more means the text was cut: "abcdef" into 4 bytes stores "abc" and returns 6.
size_t strlcpy(char *dest, const char *src, size_t size) {
  size_t len = std::strlen(src);
  // With size 0 there is no room even for the NUL, so nothing is written.
  if (size) {
    size_t n = len >= size ? size - 1 : len;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
  }
  return len;
}

// ZERO_SIZE_PTR: what a zero-byte allocation gives, safe to kfree.
#define KSTANDIN_ZERO_SIZE_PTR (reinterpret_cast<void *>(16))

void *kmalloc(size_t size, gfp_t flags) {
  {
    std::lock_guard<std::mutex> g(state_lock);
    Kernel &k = kernel();
    // With the countdown at 2, the first call lowers it to 1 and goes on, the second brings it to
    // 0 and fails, and later calls pass since it is no longer positive. Zero-byte requests count
    // too.
    if (k.fail_allocation_in > 0 && --k.fail_allocation_in == 0) return nullptr;
  }
  // Returned without a heap entry, so neither live_allocations nor allocation_count sees it.
  if (size == 0) return KSTANDIN_ZERO_SIZE_PTR;
  void *p = std::malloc(size);
  if (!p) return nullptr;
  // Fresh memory is poisoned unless zeroing was asked for, as with slab
  // debugging, so that a read of what was never written shows.
  std::memset(p, (flags & __GFP_ZERO) ? 0 : 0x5a, size);
  std::lock_guard<std::mutex> g(state_lock);
  Kernel &k = kernel();
  k.heap[p] = ktest::Allocation{p, size, flags};
  k.heap_order.push_back(p);
  k.allocation_count++;
  return p;
}

// Frees a block and reports misuse. An unknown pointer is reported and left alone; a block with a
// held mutex in it is reported and freed all the same.
void kfree(const void *objp) {
  if (!objp || objp == KSTANDIN_ZERO_SIZE_PTR) return;
  std::string problem;
  std::size_t size = 0;
  {
    std::lock_guard<std::mutex> g(state_lock);
    Kernel &k = kernel();
    auto it = k.heap.find(objp);
    if (it == k.heap.end()) {
      problem = strprintf("kfree: %p is not an allocated block (freed twice?)", objp);
    } else {
      // Above zero for each block on the heap, as kmalloc enters no empty ones. A size still 0
      // further down therefore means an unknown pointer.
      size = it->second.size;
      k.heap.erase(it);
      k.heap_order.erase(std::find(k.heap_order.begin(), k.heap_order.end(), objp));
      // Mutexes inside the block go with it; a held one is a fault.
      auto *lo = static_cast<const char *>(objp);
      for (auto m = k.mutexes.begin(); m != k.mutexes.end();) {
        auto *mp = reinterpret_cast<const char *>(m->first);
        // The start counts and the end does not: a block of 64 bytes at 0x1000 covers 0x1000 to
        // 0x103f.
        if (mp >= lo && mp < lo + size) {
          if (m->second->held)
            problem = "kfree: freeing " + m->second->name + " while it is held";
          // erase returns the next entry, which keeps the loop valid; that is why the loop header
          // does not advance.
          m = k.mutexes.erase(m);
        } else {
          ++m;
        }
      }
    }
  }
  if (!problem.empty()) {
    // Reported only here, after state_lock is released, since report takes it.
    report(problem);
    if (size == 0) return;
  }
  // Done before the memory goes back to the host, so that a stale pointer tends to read the
  // pattern instead of plausible old data.
  std::memset(const_cast<void *>(objp), 0x6b, size);  // freed: poisoned
  std::free(const_cast<void *>(objp));
}

// Gives the struct a new host lock. A second call for the same address replaces the entry, so the
// mutex starts again as unlocked.
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *) {
  auto hl = std::make_shared<HostLock>();
  hl->name = name ? name : "";
  // 1 is unlocked and 0 is locked, as the lock and unlock functions below also write it.
  lock->count.counter = 1;
  lock->owner = nullptr;
  lock->name = name;
  // Ties the struct to its entry in the registry; find_lock refuses the mutex when the two
  // disagree.
  lock->magic = hl.get();
  std::lock_guard<std::mutex> g(state_lock);
  kernel().mutexes[lock] = std::move(hl);
}

void mutex_lock(struct mutex *lock) {
  auto hl = find_lock(lock, "mutex_lock");
  if (!hl) return;
  // Checked before locking, as a std::mutex must not be locked again by its holder. The second
  // lock has no effect: after lock, lock, unlock, unlock, the first unlock releases the mutex and
  // the second is reported as not held.
  if (hl->held && hl->owner == std::this_thread::get_id()) {
    report(strprintf("mutex_lock: %s taken again by thread %d, which holds it",
                     hl->name.c_str(), thread_number()));
    return;
  }
  hl->m.lock();
  // Written after the lock is gained, so only the holder changes these fields.
  hl->held = true;
  hl->owner = std::this_thread::get_id();
  lock->count.counter = 0;
  // Not a task but the host lock's address; what counts is that it is not null while the mutex is
  // held.
  lock->owner = hl.get();
  tell_buses(lock, hl->name, true);
}

int mutex_lock_interruptible(struct mutex *lock) {
  // Nothing interrupts the wait here, so the result is 0 in every case, also after a reported
  // violation.
  mutex_lock(lock);
  return 0;
}

// Returns 1 with the mutex held, or 0 at once when it is taken or was never initialised. A
// successful call does the same bookkeeping as mutex_lock.
int mutex_trylock(struct mutex *lock) {
  auto hl = find_lock(lock, "mutex_trylock");
  if (!hl) return 0;
  if (!hl->m.try_lock()) return 0;
  hl->held = true;
  hl->owner = std::this_thread::get_id();
  lock->count.counter = 0;
  lock->owner = hl.get();
  tell_buses(lock, hl->name, true);
  return 1;
}

// Releases the mutex only for the thread that holds it; other calls are reported and leave the
// mutex as it was.
void mutex_unlock(struct mutex *lock) {
  auto hl = find_lock(lock, "mutex_unlock");
  if (!hl) return;
  if (!hl->held) {
    report("mutex_unlock: " + hl->name + " is not held");
    return;
  }
  if (hl->owner != std::this_thread::get_id()) {
    int owner = 0;
    {
      std::lock_guard<std::mutex> g(state_lock);
      // Looked up without giving out a new number; -1 stands for a holder that has none, for
      // instance because reset cleared the table.
      auto it = kernel().thread_ids.find(hl->owner);
      owner = it == kernel().thread_ids.end() ? -1 : it->second;
    }
    report(strprintf("mutex_unlock: %s is held by thread %d, not by thread %d",
                     hl->name.c_str(), owner, thread_number()));
    return;
  }
  // Told while the mutex is still held. With mutex_lock telling after it has the lock, the buses
  // see the unlock before the next holder's lock.
  tell_buses(lock, hl->name, false);
  // All fields are cleared before the host lock is released; afterwards the next holder may
  // already be writing them.
  hl->held = false;
  hl->owner = std::thread::id();
  lock->count.counter = 1;
  lock->owner = nullptr;
  hl->m.unlock();
}

int mutex_is_locked(struct mutex *lock) {
  auto hl = find_lock(lock, "mutex_is_locked");
  // True when any thread holds it, not just the caller.
  return hl && hl->held;
}

void mutex_destroy(struct mutex *lock) {
  auto hl = find_lock(lock, "mutex_destroy");
  if (!hl) return;
  // A held mutex is reported but still taken out of the registry.
  if (hl->held) report("mutex_destroy: " + hl->name + " is held");
  std::lock_guard<std::mutex> g(state_lock);
  kernel().mutexes.erase(lock);
  // With the entry gone and magic cleared, later use is reported as a mutex that was never
  // initialised.
  lock->magic = nullptr;
}

void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }

int dev_set_drvdata(struct device *dev, void *data) {
  dev->driver_data = data;
  return 0;
}

const char *dev_name(const struct device *dev) {
  return dev->init_name ? dev->init_name : "";
}

int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num) {
  if (!adap) {
    report("i2c_transfer: no adapter");
    return -EINVAL;
  }
  if (!adap->algo || !adap->algo->master_xfer) return -EOPNOTSUPP;
  Adapter *a = static_cast<Adapter *>(adap->algo_data);
  {
    // Released again before the bus lock is taken, so a long transfer does not hold up other
    // adapters or the lock events.
    std::lock_guard<std::mutex> g(buses_lock);
    // algo_data is compared as an address and not followed until it is known to be live.
    if (std::find(live_adapters.begin(), live_adapters.end(), a) == live_adapters.end())
      a = nullptr;
  }
  if (!a) {
    report("i2c_transfer: the adapter is not registered");
    return -ENODEV;
  }
  // Held across all attempts, so no other transfer on this adapter can come between the retries.
  std::lock_guard<std::mutex> bus(a->bus_lock);
  a->transfers++;
  int ret = 0;
  // Retried while the bus reports arbitration loss, as the core does.
  for (int attempt = 0; attempt <= adap->retries; attempt++) {
    // retries counts the extra attempts: 2 allows three calls and 0 a single one. If all of them
    // end in -EAGAIN, that is what the caller gets.
    ret = adap->algo->master_xfer(adap, msgs, num);
    if (ret != -EAGAIN) break;
  }
  return ret;
}

// Adds a driver and binds it to the free clients. Failed probes do not fail the registration; they
// show in driver_calls and probe_result.
int i2c_register_driver(struct module *owner, struct i2c_driver *driver) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  if (k.fail_registration) {
    int err = k.fail_registration;
    // Cleared as it is used, so the next registration goes through.
    k.fail_registration = 0;
    return err;
  }
  for (i2c_driver *d : k.drivers)
    if (d == driver || std::strcmp(d->driver.name, driver->driver.name) == 0) {
      core_printk(strprintf(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n",
                            driver->driver.name));
      return -EBUSY;
    }
  driver->driver.owner = owner;
  driver->clients.next = driver->clients.prev = &driver->clients;
  // Entered before the probes below, so a client created during one of them is offered to this
  // driver as well.
  k.drivers.push_back(driver);
  // Bind the devices already declared, in the order they were created.
  std::vector<Client *> existing;
  // The probes run over this copy of the list, because a probe that creates clients would change
  // k.clients under the loop.
  for (auto &cl : k.clients) existing.push_back(cl.get());
  for (Client *cl : existing)
    if (!cl->client.driver) try_probe(driver, cl);
  return 0;
}

void i2c_del_driver(struct i2c_driver *driver) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  auto it = std::find(k.drivers.begin(), k.drivers.end(), driver);
  if (it == k.drivers.end()) {
    report("i2c_del_driver: the driver is not registered");
    return;
  }
  // The most recently bound device goes first.
  std::vector<i2c_client *> mine;
  // Collected first, since unbind erases from k.bound while the removes go on.
  for (i2c_client *c : k.bound)
    if (c->driver == driver) mine.push_back(c);
  for (auto c = mine.rbegin(); c != mine.rend(); ++c) unbind(client_of(*c));
  // Searched anew: a remove callback may have changed the list since the first search, which would
  // leave that iterator invalid.
  k.drivers.erase(std::find(k.drivers.begin(), k.drivers.end(), driver));
}

struct i2c_client *i2c_new_device(struct i2c_adapter *adap,
                                  struct i2c_board_info const *info) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  // The adapter is recognised by its address; one that is not registered, or a null pointer, gives
  // null.
  for (auto &[nr, a] : kernel().adapters)
    if (&a->adap == adap) return create_client(a.get(), info);
  return nullptr;
}

void i2c_unregister_device(struct i2c_client *client) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  // Unbinds and frees the client; a pointer that is not a known client is ignored.
  if (Client *cl = client_of(client)) destroy_client(cl);
}

int i2c_register_board_info(int busnum, struct i2c_board_info const *info,
                            unsigned n) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  // Only noted. Clients arise when add_adapter is later called for this bus number; an adapter
  // already present gets none.
  for (unsigned i = 0; i < n; i++) kernel().board.push_back({busnum, info[i]});
  return 0;
}

struct i2c_adapter *i2c_get_adapter(int nr) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  auto it = kernel().adapters.find(nr);
  // No reference is counted, which is why i2c_put_adapter has nothing to do; the pointer lasts
  // until the adapter is removed.
  return it == kernel().adapters.end() ? nullptr : &it->second->adap;
}

void i2c_put_adapter(struct i2c_adapter *) {}

// Brings the subdev to an empty, unregistered state. It does not touch owner, which
// v4l2_i2c_subdev_init sets.
void v4l2_subdev_init(struct v4l2_subdev *sd, const struct v4l2_subdev_ops *ops) {
  sd->list.next = sd->list.prev = &sd->list;
  sd->ops = ops;
  sd->v4l2_dev = nullptr;
  sd->flags = 0;
  sd->name[0] = '\0';
  sd->grp_id = 0;
  sd->dev_priv = nullptr;
  sd->host_priv = nullptr;
}

void v4l2_i2c_subdev_init(struct v4l2_subdev *sd, struct i2c_client *client,
                          const struct v4l2_subdev_ops *ops) {
  v4l2_subdev_init(sd, ops);
  sd->flags |= V4L2_SUBDEV_FL_IS_I2C;
  if (!client->driver) {
    report("v4l2_i2c_subdev_init: the client is not being probed by a driver");
    return;
  }
  sd->owner = client->driver->driver.owner;
  // Links both ways: the subdev leads to its client, and the client data to the subdev.
  // ktest::subdev relies on the second link.
  v4l2_set_subdevdata(sd, client);
  i2c_set_clientdata(client, sd);
  // Driver name, bus and address: a driver "demo" on bus 1 at 0x21 gives "demo 1-0021".
  std::snprintf(sd->name, sizeof(sd->name), "%s %d-%04x", client->driver->driver.name,
                i2c_adapter_id(client->adapter), client->addr);
}

int v4l2_device_register_subdev(struct v4l2_device *v4l2_dev, struct v4l2_subdev *sd) {
  if (!v4l2_dev || !sd) return -EINVAL;
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  if (sd->v4l2_dev) report("v4l2_device_register_subdev: already registered");
  // Counts a reference only for a subdev of the module. The second test is for a program without a
  // module, where the address is null and a null owner would compare equal.
  if (sd->owner == &__this_module && &__this_module) k.module_refs++;
  sd->v4l2_dev = v4l2_dev;
  // A subdev registered with some other v4l2_device still takes a module reference but is not
  // listed.
  if (v4l2_dev == &k.host) k.host_subdevs.push_back(sd);
  return 0;
}

void v4l2_device_unregister_subdev(struct v4l2_subdev *sd) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  // Noted before the check below, so that a test also sees calls that have no effect.
  k.unregister_calls.push_back(sd);
  // A null v4l2_dev means not registered, so unregistering twice lowers module_refs only once.
  if (!sd || !sd->v4l2_dev) return;
  auto &v = k.host_subdevs;
  v.erase(std::remove(v.begin(), v.end(), sd), v.end());
  if (sd->owner == &__this_module && &__this_module) k.module_refs--;
  sd->v4l2_dev = nullptr;
}

int v4l2_chip_match_i2c_client(struct i2c_client *c, const struct v4l2_dbg_match *match) {
  switch (match->type) {
  case V4L2_CHIP_MATCH_I2C_DRIVER: {
    if (!c->driver || !c->driver->driver.name) return 0;
    std::size_t len = std::strlen(c->driver->driver.name);
    // Old drivers end their name in a quote, which a request never has.
    if (len && c->driver->driver.name[len - 1] == '\'') len--;
    // Compares no more than the driver name's length: "demo" matches a request for "demo" and also
    // one for "demo2". An empty driver name matches nothing.
    return len && !std::strncmp(c->driver->driver.name, match->name, len);
  }
  case V4L2_CHIP_MATCH_I2C_ADDR:
    return c->addr == match->addr;
  default:
    return 0;
  }
}

int v4l2_chip_ident_i2c_client(struct i2c_client *c, struct v4l2_dbg_chip_ident *chip,
                               u32 ident, u32 revision) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  int result = 0;
  // The forced error leaves chip as it was. A request for another chip does too, but returns 0.
  if (k.fail_chip_ident) {
    result = k.fail_chip_ident;
  } else if (v4l2_chip_match_i2c_client(c, &chip->match)) {
    // The first chip that matches fills in its identity. A second one finds the field taken and
    // turns the answer into ambiguous with revision 0.
    if (chip->ident == V4L2_IDENT_NONE) {
      chip->ident = ident;
      chip->revision = revision;
    } else {
      chip->ident = V4L2_IDENT_AMBIGUOUS;
      chip->revision = 0;
    }
  }
  k.chip_ident_calls.push_back({c, chip, ident, revision, result});
  return result;
}

}  // extern "C"

namespace {

// Control names, types and flags of the standard controls, as V4L2 has
// them for its user and camera classes.
struct CtrlDesc {
  // The key of the table; find_ctrl returns the first match, so an id should occur once.
  u32 id;
  const char *name;
  u32 type;
  u32 flags;
};

// Searched from the start, so the order carries no meaning. Both class entries are marked
// read-only and write-only at once: they are headings without a value.
const CtrlDesc ctrl_descs[] = {
    {V4L2_CID_USER_CLASS, "User Controls", V4L2_CTRL_TYPE_CTRL_CLASS,
     V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY},
    {V4L2_CID_BRIGHTNESS, "Brightness", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_CONTRAST, "Contrast", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_SATURATION, "Saturation", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_HUE, "Hue", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_AUDIO_VOLUME, "Volume", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_AUDIO_BALANCE, "Balance", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_AUDIO_BASS, "Bass", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_AUDIO_TREBLE, "Treble", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_AUDIO_MUTE, "Mute", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_AUDIO_LOUDNESS, "Loudness", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_BLACK_LEVEL, "Black Level", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_DO_WHITE_BALANCE, "Do White Balance", V4L2_CTRL_TYPE_BUTTON, 0},
    {V4L2_CID_RED_BALANCE, "Red Balance", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_BLUE_BALANCE, "Blue Balance", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_GAMMA, "Gamma", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_EXPOSURE, "Exposure", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_AUTOGAIN, "Gain, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_GAIN, "Gain", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_HFLIP, "Horizontal Flip", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_VFLIP, "Vertical Flip", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", V4L2_CTRL_TYPE_MENU, 0},
    {V4L2_CID_HUE_AUTO, "Hue, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_SHARPNESS, "Sharpness", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_BACKLIGHT_COMPENSATION, "Backlight Compensation", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_CHROMA_AGC, "Chroma AGC", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_COLOR_KILLER, "Color Killer", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_COLORFX, "Color Effects", V4L2_CTRL_TYPE_MENU, 0},
    {V4L2_CID_AUTOBRIGHTNESS, "Brightness, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_BAND_STOP_FILTER, "Band-Stop Filter", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_ROTATE, "Rotate", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_BG_COLOR, "Background Color", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_CHROMA_GAIN, "Chroma Gain", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_SLIDER},
    {V4L2_CID_CAMERA_CLASS, "Camera Controls", V4L2_CTRL_TYPE_CTRL_CLASS,
     V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY},
    {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", V4L2_CTRL_TYPE_MENU, 0},
    {V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_EXPOSURE_AUTO_PRIORITY, "Exposure, Dynamic Framerate", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_PAN_RELATIVE, "Pan, Relative", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_WRITE_ONLY},
    {V4L2_CID_TILT_RELATIVE, "Tilt, Relative", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_WRITE_ONLY},
    {V4L2_CID_PAN_RESET, "Pan, Reset", V4L2_CTRL_TYPE_BUTTON, 0},
    {V4L2_CID_TILT_RESET, "Tilt, Reset", V4L2_CTRL_TYPE_BUTTON, 0},
    {V4L2_CID_PAN_ABSOLUTE, "Pan, Absolute", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_TILT_ABSOLUTE, "Tilt, Absolute", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_FOCUS_ABSOLUTE, "Focus, Absolute", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_FOCUS_RELATIVE, "Focus, Relative", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_WRITE_ONLY},
    {V4L2_CID_FOCUS_AUTO, "Focus, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0},
    {V4L2_CID_ZOOM_ABSOLUTE, "Zoom, Absolute", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_ZOOM_RELATIVE, "Zoom, Relative", V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_WRITE_ONLY},
    {V4L2_CID_ZOOM_CONTINUOUS, "Zoom, Continuous", V4L2_CTRL_TYPE_INTEGER, 0},
    {V4L2_CID_PRIVACY, "Privacy", V4L2_CTRL_TYPE_BOOLEAN, 0},
};

const CtrlDesc *find_ctrl(u32 id) {
  for (const CtrlDesc &d : ctrl_descs)
    if (d.id == id) return &d;
  return nullptr;
}

}  // namespace

extern "C" {

const char *v4l2_ctrl_get_name(u32 id) {
  const CtrlDesc *d = find_ctrl(id);
  return d ? d->name : nullptr;
}

// Fills in a control's description from the table and the caller's range, and records the call
// with its result.
int v4l2_ctrl_query_fill(struct v4l2_queryctrl *qctrl, s32 min, s32 max, s32 step,
                         s32 def) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  // Kept for the record below.
  u32 id = qctrl->id;
  int result = 0;
  if (k.fail_query_fill) {
    result = k.fail_query_fill;
  } else {
    const CtrlDesc *d = find_ctrl(id);
    // Type and flags are written before the name is looked at.
    qctrl->type = d ? d->type : static_cast<u32>(V4L2_CTRL_TYPE_INTEGER);
    qctrl->flags = d ? d->flags : 0;
    // For an unknown id the type and flags have been written, but the range and the name stay as
    // they were.
    if (!d) {
      result = -EINVAL;
    } else {
      switch (d->type) {
      case V4L2_CTRL_TYPE_BOOLEAN:
        // A boolean runs from 0 to 1 in steps of 1 whatever was passed; only the default is kept.
        // A call with 0, 255, 5 and default 1 stores 0, 1, 1, 1.
        min = 0;
        max = step = 1;
        break;
      case V4L2_CTRL_TYPE_BUTTON:
      case V4L2_CTRL_TYPE_CTRL_CLASS:
        // Buttons and class headings hold no value, so the whole range is zero.
        min = max = step = def = 0;
        break;
      default:
        break;
      }
      qctrl->minimum = min;
      qctrl->maximum = max;
      qctrl->step = step;
      qctrl->default_value = def;
      qctrl->reserved[0] = qctrl->reserved[1] = 0;
      strlcpy(reinterpret_cast<char *>(qctrl->name), d->name, sizeof(qctrl->name));
    }
  }
  // The range is recorded as adjusted above, so a boolean shows 0, 1, 1; after a failure it holds
  // the values as passed.
  k.query_fill_calls.push_back({id, min, max, step, def, result});
  return result;
}

}  // extern "C"

// ---- ktest --------------------------------------------------------------

namespace ktest {

// Returns the kernel to its initial state between tests. The violation handler is the exception:
// it stays set.
void reset() {
  {
    std::lock_guard<std::recursive_mutex> g(core_lock);
    Kernel &k = kernel();
    // Runs first, while adapters and clients still exist, so the module's own remove callbacks can
    // use them. Subdevs still registered do not stop it, unlike in unload_module.
    if (k.module_loaded && &__this_module && __this_module.exit) __this_module.exit();
    k.module_loaded = false;
    k.module_refs = 0;
    while (!k.adapters.empty()) remove_adapter(k.adapters.begin()->first);
    while (!k.clients.empty()) destroy_client(k.clients.back().get());
    // After the loops above, so that the last removes still find their drivers listed.
    k.drivers.clear();
    k.bound.clear();
    k.board.clear();
    k.driver_calls.clear();
    k.fail_registration = 0;
    k.host_subdevs.clear();
    k.host = v4l2_device{};
    k.unregister_calls.clear();
    k.chip_ident_calls.clear();
    k.fail_chip_ident = 0;
    k.query_fill_calls.clear();
    k.fail_query_fill = 0;
  }
  // The second half comes last because the teardown above still logs, frees and reports; those
  // traces are cleared as well.
  std::lock_guard<std::mutex> g(state_lock);
  Kernel &k = kernel();
  k.log.clear();
  // Blocks the driver left behind go straight to the host's free, without kfree's checks.
  for (const void *p : k.heap_order) std::free(const_cast<void *>(p));
  k.heap.clear();
  k.heap_order.clear();
  k.allocation_count = 0;
  k.fail_allocation_in = 0;
  // A mutex that outlives the reset, such as a static one, must be initialised again before use.
  k.mutexes.clear();
  k.violations.clear();
  k.thread_ids.clear();
}

int thread_id() { return thread_number(); }

std::vector<std::string> violations() {
  std::lock_guard<std::mutex> g(state_lock);
  return kernel().violations;
}

void set_violation_handler(std::function<void(const std::string &)> handler) {
  std::lock_guard<std::mutex> g(state_lock);
  // An empty function switches the handler off; violations are then only recorded.
  kernel().violation_handler = std::move(handler);
}

std::vector<std::string> log() {
  std::lock_guard<std::mutex> g(state_lock);
  std::vector<std::string> out;
  for (auto &[text, mine] : kernel().log) out.push_back(text);
  return out;
}

std::vector<std::string> driver_log() {
  std::lock_guard<std::mutex> g(state_lock);
  std::vector<std::string> out;
  for (auto &[text, mine] : kernel().log)
    if (mine) out.push_back(text);
  return out;
}

void clear_log() {
  std::lock_guard<std::mutex> g(state_lock);
  kernel().log.clear();
}

std::size_t live_allocations() {
  std::lock_guard<std::mutex> g(state_lock);
  return kernel().heap.size();
}

std::size_t allocation_count() {
  std::lock_guard<std::mutex> g(state_lock);
  return kernel().allocation_count;
}

std::vector<Allocation> allocations() {
  std::lock_guard<std::mutex> g(state_lock);
  std::vector<Allocation> out;
  // heap_order gives the sequence and heap the details; at() finds each block because the two are
  // kept in step.
  for (const void *p : kernel().heap_order) out.push_back(kernel().heap.at(p));
  return out;
}

void fail_allocation(int k) {
  std::lock_guard<std::mutex> g(state_lock);
  // Replaces a countdown still running; 1 fails the next kmalloc and 0 cancels.
  kernel().fail_allocation_in = k;
}

// Registers an adapter and creates the devices declared for its number. Null when the number is in
// use. The bus is not owned and must outlive the adapter.
i2c_adapter *add_adapter(int nr, const std::string &name, BusDevice *bus) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  if (k.adapters.count(nr)) return nullptr;
  auto a = std::make_unique<Adapter>();
  a->bus = bus;
  a->adap.nr = nr;
  strlcpy(a->adap.name, name.c_str(), sizeof(a->adap.name));
  a->adap.algo = &standin_algo;
  // i2c_transfer and standin_master_xfer find the Adapter through this pointer.
  a->adap.algo_data = a.get();
  a->adap.timeout = 100;
  a->adap.userspace_clients.next = a->adap.userspace_clients.prev =
      &a->adap.userspace_clients;
  Adapter *raw = a.get();
  k.adapters.emplace(nr, std::move(a));
  {
    std::lock_guard<std::mutex> b(buses_lock);
    // Must come before the clients are created, as their probes may transfer, and i2c_transfer
    // refuses an adapter that is not in this list.
    live_adapters.push_back(raw);
  }
  // Walks a copy, since a probe may declare further board devices and so change k.board.
  for (const BoardDevice &d : std::vector<BoardDevice>(k.board))
    if (d.nr == nr) create_client(raw, &d.info);
  return &raw->adap;
}

void remove_adapter(int nr) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  auto it = k.adapters.find(nr);
  if (it == k.adapters.end()) return;
  i2c_adapter *adap = &it->second->adap;
  for (;;) {
    Client *last = nullptr;
    // Searches afresh each time and keeps the last hit, so the newest client goes first.
    // destroy_client, and a remove callback too, may change the list between rounds.
    for (auto &cl : k.clients)
      if (cl->client.adapter == adap) last = cl.get();
    if (!last) break;
    destroy_client(last);
  }
  {
    // After the clients are gone, as their remove may still transfer, and before the adapter is
    // freed, so that no new transfer finds it.
    std::lock_guard<std::mutex> b(buses_lock);
    live_adapters.erase(std::find(live_adapters.begin(), live_adapters.end(),
                                  it->second.get()));
  }
  k.adapters.erase(nr);
}

std::size_t transfer_count(int nr) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  auto it = kernel().adapters.find(nr);
  if (it == kernel().adapters.end()) return 0;
  // Waits for a transfer in progress, which holds this lock, so the count is read whole.
  std::lock_guard<std::mutex> bus(it->second->bus_lock);
  return it->second->transfers;
}

i2c_client *new_client(int nr, const std::string &name, unsigned short addr,
                       void *platform_data) {
  i2c_board_info info{};
  strlcpy(info.type, name.c_str(), sizeof(info.type));
  info.addr = addr;
  info.platform_data = platform_data;
  std::lock_guard<std::recursive_mutex> g(core_lock);
  auto it = kernel().adapters.find(nr);
  if (it == kernel().adapters.end()) return nullptr;
  // A client that comes back need not be bound; bound() and probe_result() tell how its probe
  // went.
  return create_client(it->second.get(), &info);
}

void remove_client(i2c_client *client) { i2c_unregister_device(client); }

void declare_board_device(int nr, const std::string &name, unsigned short addr,
                          void *platform_data) {
  i2c_board_info info{};
  strlcpy(info.type, name.c_str(), sizeof(info.type));
  info.addr = addr;
  info.platform_data = platform_data;
  // Has to be called before add_adapter for this number to have an effect.
  i2c_register_board_info(nr, &info, 1);
}

std::vector<i2c_client *> clients(int nr) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  std::vector<i2c_client *> out;
  for (auto &cl : kernel().clients)
    if (cl->client.adapter && cl->client.adapter->nr == nr) out.push_back(&cl->client);
  return out;
}

bool bound(const i2c_client *client) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  auto &b = kernel().bound;
  // Compares addresses only, so it can also be asked about a client that has been removed.
  return std::find(b.begin(), b.end(), client) != b.end();
}

int probe_result(const i2c_client *client) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Client *cl = client_of(client);
  // 0 stands for success, for a client no driver matched and for an unknown client; bound() tells
  // the first from the others.
  return cl ? cl->probe_result : 0;
}

v4l2_subdev *subdev(const i2c_client *client) {
  // An unbound client has no subdev to offer, even where a failed remove left its data in place.
  if (!client || !bound(client)) return nullptr;
  // Relies on the driver having stored its v4l2_subdev as client data, as v4l2_i2c_subdev_init
  // does.
  return static_cast<v4l2_subdev *>(i2c_get_clientdata(client));
}

std::vector<std::string> driver_calls() {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  return kernel().driver_calls;
}

void fail_driver_registration(int err) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  kernel().fail_registration = err;
}

int load_module() {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  // The address is null when the program has no module linked in.
  if (!&__this_module) return -ENOENT;
  if (k.module_loaded) return -EEXIST;
  // Runs under core_lock, which i2c_register_driver takes again; the lock is recursive for this.
  // If init fails, the module counts as not loaded and may be loaded again.
  int ret = __this_module.init ? __this_module.init() : 0;
  if (ret == 0) k.module_loaded = true;
  return ret;
}

int unload_module() {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  Kernel &k = kernel();
  if (!&__this_module || !k.module_loaded) return -ENOENT;
  // A module without an exit function cannot be unloaded.
  if (!__this_module.exit) return -EBUSY;
  // Each subdev of the module that is still registered holds a reference, so the host has to
  // unregister them first.
  if (k.module_refs > 0) return -EWOULDBLOCK;
  __this_module.exit();
  k.module_loaded = false;
  return 0;
}

bool module_loaded() {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  return kernel().module_loaded;
}

ModInfo modinfo() {
  ModInfo info;
  if (&__this_module) info.name = __this_module.name;
  std::string sec = modinfo_section();
  // NUL-separated "tag=value" strings, possibly with padding between them.
  for (std::size_t pos = 0; pos < sec.size();) {
    std::size_t end = sec.find('\0', pos);
    // The last entry may lack its NUL; it then runs to the end of the section.
    if (end == std::string::npos) end = sec.size();
    std::string entry = sec.substr(pos, end - pos);
    pos = end + 1;
    // Split at the first equals sign, so a value may contain more of them: "parm=a=b" gives the
    // tag "parm" and the value "a=b".
    std::size_t eq = entry.find('=');
    // Padding shows up as empty entries and is skipped, like text without an equals sign.
    if (entry.empty() || eq == std::string::npos) continue;
    std::string tag = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (tag == "license") info.license = value;
    if (tag == "description") info.description = value;
    if (tag == "alias") info.aliases.push_back(value);
    // Every tag is kept in order, repeated ones included, whereas license and description hold the
    // last value seen.
    info.tags.emplace_back(tag, value);
  }
  // The module build derives one alias per entry of the I2C device table.
  if (&__mod_i2c_device_table)
    for (const i2c_device_id *id = &__mod_i2c_device_table; id->name[0]; id++) {
      // The prefix is "i2c:", so a table entry "demo" becomes the alias "i2c:demo".
      std::string alias = std::string(I2C_MODULE_PREFIX) + id->name;
      info.aliases.push_back(alias);
      info.tags.emplace_back("alias", alias);
    }
  return info;
}

int register_subdev(v4l2_subdev *sd) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  // Registers with the built-in host device, the one whose subdevs registered_subdevs lists.
  return v4l2_device_register_subdev(&kernel().host, sd);
}

std::vector<v4l2_subdev *> registered_subdevs() {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  return kernel().host_subdevs;
}

std::vector<v4l2_subdev *> unregister_subdev_calls() {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  return kernel().unregister_calls;
}

std::vector<ChipIdentCall> chip_ident_calls() {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  return kernel().chip_ident_calls;
}

void fail_chip_ident(int err) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  // Stays in force for each later call until set to 0 or until reset.
  kernel().fail_chip_ident = err;
}

std::vector<QueryFillCall> ctrl_query_fill_calls() {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  return kernel().query_fill_calls;
}

void fail_ctrl_query_fill(int err) {
  std::lock_guard<std::recursive_mutex> g(core_lock);
  kernel().fail_query_fill = err;
}

}  // namespace ktest
