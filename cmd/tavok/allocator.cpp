// The server's allocator is jemalloc (linked into this program only), and
// jemalloc reads its options from this symbol as the process starts.
//
// Crowds of agents and event streams come and go on a long-running server.
// glibc's allocator kept what each crowd freed in the arenas of the threads
// that served it, pinned by the few blocks still in use among it, and no
// trim handed those pages back: the process stayed tens of MB above where
// it started. jemalloc keeps blocks of one size together, so what outlives
// a crowd pins few pages, and hands freed pages back on its own:
// - background_thread: purging runs on the allocator's own threads, so the
//   pages of an I/O thread that went idle when its connections closed go
//   back too;
// - dirty_decay_ms, muzzy_decay_ms: freed pages go back within about a
//   second, at once rather than through MADV_FREE, whose pages stay
//   resident until the system runs short;
// - tcache: no per-thread caches. A thread's cache keeps freed blocks (of
//   up to 32 KiB) for its own next allocations and is trimmed only as that
//   thread allocates again: a thread that went idle with the crowd kept its
//   cache, and the pages under it, for good (about 18 MB over the agents'
//   threads after 5,000 agents had left);
// - narenas: 8 arenas rather than four per core (32 on 8 cores), which
//   left fewer pages in partial use once a crowd had gone.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,tcache:false,narenas:8";
}
