/*
 * Keeps pool members on two linked lists, same-zone and general, walked by one cursor per pool,
 * and beside them a global table from worker slot and node to server member. Adding a server
 * member links it into its pool and enters it in the table; a node's first connection, or the
 * removal of its last, recomputes use flags, pending total and priorities. Weighted selection
 * reads that schedule, and reported results feed back into it. Where both locks are needed, a
 * pool's sync_mutex is taken before wrr_lock. Call loadbalance_init before adding servers, because
 * it clears the table, and initlb before using a pool.
 */
#include "loadbalancer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "evmt_assert.h"
#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"

lbInitConfiguration lbIniCfg;
wrr_details_t wrr_details;
// Indexed by worker slot, then node. The entries are borrowed: the records belong to their pools
// and are freed by lb_remResource.
lbResource* wrr_server_list[LB_MAX_WORKERS][LB_MAX_NODES];
// Guards wrr_details and wrr_server_list, which are shared by every pool.
pthread_mutex_t wrr_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {


bool valid_node(int nodeid) { return nodeid >= 0 && nodeid < LB_MAX_NODES; }
// The second modulo keeps negative ids in range: -1 gives slot 31, and 33 gives slot 1. Ids that
// differ by a multiple of 32 share a slot.
int worker_slot(int workerid) { return ((workerid % LB_MAX_WORKERS) + LB_MAX_WORKERS) % LB_MAX_WORKERS; }

// Only for links of members. A list head lies in the pool itself, so compare a link with the head
// before converting it.
lbResource* member_of(vorlin_list_head* link) { return reinterpret_cast<lbResource*>(link); }

// Leaves list_size and num_same_zone_servers alone, so a caller that drops a connected node must
// adjust them first, while the old flags can still be read. Overrides and management blocks are
// cleared too.
void reset_node(server_details_t* d) {
  d->connected = false;
  d->in_use = false;
  d->same_zone = false;
  d->priority = 80;
  // Starting at 1 rather than 0 gives new nodes equal shares: two fresh nodes have 1 of 2 requests
  // each, so both are 50 percent idle.
  d->pend_req_count = 1;
  d->sucess_count = 0;
  d->fail_count = 0;
  clock_gettime(CLOCK_MONOTONIC, &d->last_reset_time);
  d->override_priority = false;
  d->override_priority_val = 1;
  d->block_srv_mgmt = false;
}

// Euclid's algorithm. It yields 0 if either input is 0, which is why the caller seeds its running
// value with the first priority instead of with gcd(0, p).
uint64_t gcd(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Use flags and total of pending requests. Caller holds wrr_lock.
void handle_wrr_server_change() {
  wrr_details_t* w = &wrr_details;
  w->total_pend_req = 0;
  // While at least one same-zone server is connected and the preference is set, servers of other
  // zones are taken out of use; they come back when the last same-zone one goes.
  bool zone_only = lbIniCfg.prefer_same_zone && w->num_same_zone_servers > 0;
  for (auto& d : w->server_details) {
    if (!d.connected) {
      d.in_use = false;
      continue;
    }
    d.in_use = !zone_only || d.same_zone;
    if (d.in_use) w->total_pend_req += d.pend_req_count;
  }
}

// Recomputes the schedule. Caller holds wrr_lock.
void gen_server_priority_list() {
  wrr_details_t* w = &wrr_details;
  DLOG_DBG("Generating new wrr schedule for %d servers\n", w->list_size);
  w->max_priority = 0;
  w->gcd_priority = 0;
  int seen = 0;
  for (int n = 0; n < LB_MAX_NODES && seen < w->list_size; ++n) {
    server_details_t* d = &w->server_details[n];
    if (!d->connected) continue;
    ++seen;
    if (!d->in_use) continue;
    d->priority = get_server_priority(n);
    DLOG_DBG("Server:%d priority:%lu\n", n, static_cast<unsigned long>(d->priority));
    if (d->priority > w->max_priority) w->max_priority = d->priority;
    w->gcd_priority = w->gcd_priority == 0 ? d->priority : gcd(w->gcd_priority, d->priority);
  }
  // Restarts the rotation: the next weighted pick begins at node 0, where the level drops below 1
  // and is reset to max_priority.
  w->curr_list_entry = -1;
  w->c_priority = 0;
}

// A new same-zone member takes the cursor at once. A general one takes it only while the pool has
// no same-zone members. The caller holds the pool's sync_mutex.
void place_member(lbResourcePool* pool, lbResource* r, bool same_zone) {
  if (same_zone) {
    list_add(&r->link, &pool->same_zone_pool);
    pool->use = r;
    pool->using_zone_pool = true;
  } else {
    list_add(&r->link, &pool->pool);
    if (pool->same_zone_resources == 0) {
      pool->use = r;
      pool->using_zone_pool = false;
    }
  }
}

// Next start of the cursor when it ran off the end of its list (or its member went away).
void restart_cursor(lbResourcePool* pool) {
  bool zone_nonempty = !list_empty(&pool->same_zone_pool);
  bool gen_nonempty = !list_empty(&pool->pool);
  // With the preference set, the general list is reached only when the zone list is empty.
  // Otherwise the cursor alternates, one run through each list, and repeats the current list if
  // the other is empty.
  if (lbIniCfg.prefer_same_zone) {
    if (zone_nonempty) {
      pool->use = member_of(vorlin_list_first(&pool->same_zone_pool));
      pool->using_zone_pool = true;
    } else if (gen_nonempty) {
      pool->use = member_of(vorlin_list_first(&pool->pool));
      pool->using_zone_pool = false;
    } else {
      pool->use = nullptr;
    }
    return;
  }
  vorlin_list_head* other = pool->using_zone_pool ? &pool->pool : &pool->same_zone_pool;
  vorlin_list_head* cur = pool->using_zone_pool ? &pool->same_zone_pool : &pool->pool;
  if (!list_empty(other)) {
    pool->use = member_of(vorlin_list_first(other));
    pool->using_zone_pool = !pool->using_zone_pool;
  } else if (!list_empty(cur)) {
    pool->use = member_of(vorlin_list_first(cur));
  } else {
    pool->use = nullptr;
  }
}

// Moves the cursor past `r` within its list; at the list's end, restarts by the rule above.
void advance_cursor_from(lbResourcePool* pool, lbResource* r) {
  // using_zone_pool must name the list that holds r, because the end of the list is recognised by
  // comparing with that head.
  vorlin_list_head* head = pool->using_zone_pool ? &pool->same_zone_pool : &pool->pool;
  vorlin_list_head* next = list_next(&r->link);
  if (next != head) {
    pool->use = member_of(next);
  } else {
    pool->use = nullptr;
    restart_cursor(pool);
  }
}

// The caller holds the pool's sync_mutex. The cursor moves on before a nested pool is entered, so
// successive calls go to successive nested pools, and each nested pool keeps its own position. An
// empty nested pool gives null.
lbResource* rr_loadbalance(lbResourcePool* pool) {
  lbResource* r = pool->use;
  if (r == nullptr) return nullptr;
  advance_cursor_from(pool, r);
  if (r->isPool && r->nextLB != nullptr) {
    PthreadLock g(&r->nextLB->sync_mutex);
    return rr_loadbalance(r->nextLB);
  }
  return r;
}

// Compares by resource pointer and stops at the first match, so a resource added twice needs two
// removals.
lbResource* find_member(vorlin_list_head* head, void* rsrc) {
  for (vorlin_list_head* l = vorlin_list_first(head); l != head; l = list_next(l)) {
    if (member_of(l)->resource == rsrc) return member_of(l);
  }
  return nullptr;
}

// Table bookkeeping of a removed server member. Caller holds wrr_lock.
void wrr_remove_member(int workerid, lbResource* r) {
  int w = worker_slot(workerid);
  int node = -1;
  // The search is by record address within the worker's row, so workerid must map to the slot used
  // when adding. If a later connection has replaced this one in the slot, nothing matches and the
  // table stays as it is.
  for (int n = 0; n < LB_MAX_NODES; ++n) {
    if (wrr_server_list[w][n] == r) {
      node = n;
      break;
    }
  }
  if (node < 0) return;
  DLOG_DBG("Removing connid for nodeid:%d, workerid:%d\n", node, w);
  wrr_server_list[w][node] = nullptr;
  // list_size counts nodes, not connections: the node stays in the schedule as long as another
  // worker still has a connection to it.
  for (int other = 0; other < LB_MAX_WORKERS; ++other) {
    if (wrr_server_list[other][node] != nullptr) {
      DLOG_DBG("For nodeid:%d, workerid:%d is still connected\n", node, other);
      return;
    }
  }
  DLOG_INF("Removing server:%d from WRR list\n", node);
  server_details_t* d = &wrr_details.server_details[node];
  if (d->connected) {
    --wrr_details.list_size;
    if (d->same_zone) --wrr_details.num_same_zone_servers;
  }
  reset_node(d);
  handle_wrr_server_change();
  gen_server_priority_list();
}

// Walks the nodes in circles and lowers the level c_priority by the common divisor at each wrap; a
// node qualifies while its priority reaches the level. With priorities 80 and 40 the divisor is
// 40: at level 80 only the first is chosen, at level 40 both, then the level returns to 80, so the
// picks run 2 to 1. The caller holds wrr_lock.
lbResource* wrr_get_server(int workerid) {
  wrr_details_t* w = &wrr_details;
  DLOG_DBG("Getting WRR server\n");
  if (w->list_size == 0) {
    // No server is logged in yet (the list holds logged-in servers): the caller decides.
    DLOG_DBG("No server available in WRR list\n");
    return nullptr;
  }
  int ws = worker_slot(workerid);
  int visited = 0;
  for (;;) {
    // Gives up after one turn over the connected nodes. Unconnected slots are not counted, and
    // list_size above 0 ensures that the count advances.
    if (visited > 0 && visited % w->list_size == 0) {
      DLOG_ERR("Fatal Error: Unable to get WRR server\n");
      return nullptr;
    }
    w->curr_list_entry = (w->curr_list_entry + 1) % LB_MAX_NODES;
    if (w->curr_list_entry == 0) {
      w->c_priority -= static_cast<int64_t>(w->gcd_priority);
      if (w->c_priority < 1) {
        w->c_priority = static_cast<int64_t>(w->max_priority);
        // A maximum of 0 means that no node in use has a priority to offer.
        if (w->c_priority == 0) {
          DLOG_ERR("###Fatal WRR LB Error###\n");
          return nullptr;
        }
      }
    }
    int n = w->curr_list_entry;
    server_details_t* d = &w->server_details[n];
    if (!d->connected) continue;
    ++visited;
    if (!d->in_use || static_cast<int64_t>(d->priority) < w->c_priority) continue;
    lbResource* r = wrr_server_list[ws][n];
    if (r == nullptr) continue;
    DLOG_DBG("Selected server:%d of workerid:%d with priority:%lu\n", n, ws, static_cast<unsigned long>(d->priority));
    return r;
  }
}

}  // namespace

// _exit does not flush stdio buffers, so stderr is flushed by hand first.
[[noreturn]] void evmt_fatal(const char* cond, int line) {
  DLOG_ERR("Assert - Exiting prog - Condition: %s [%d]\n", cond, line);
  fflush(stderr);
  // Other threads may still run: end without running static destructors under them.
  _exit(255);
}

// A null cfg keeps the present settings. They are copied without wrr_lock, so call this before
// other threads use the balancer.
void loadbalance_init(const lbInitConfiguration* cfg) {
  if (cfg != nullptr) lbIniCfg = *cfg;
  init_wrr();
}

// Forgets all connections without freeing the member records, which still belong to their pools.
void init_wrr() {
  PthreadLock g(&wrr_lock);
  wrr_details.list_size = 0;
  wrr_details.curr_list_entry = -1;
  wrr_details.rr_curr_list_entry = -1;
  wrr_details.c_priority = 0;
  wrr_details.max_priority = 0;
  wrr_details.gcd_priority = 0;
  wrr_details.total_pend_req = 0;
  wrr_details.num_same_zone_servers = 0;
  for (auto& d : wrr_details.server_details) reset_node(&d);
  memset(wrr_server_list, 0, sizeof wrr_server_list);
}

// For a fresh pool only: members already linked would be dropped without being freed. The list
// heads need their own set-up after the memset because an empty list is not all zeros to the list
// functions used here.
void initlb(lbResourcePool* pool) {
  memset(pool, 0, sizeof *pool);
  vorlin_list_init(&pool->pool);
  vorlin_list_init(&pool->same_zone_pool);
  pthread_mutex_init(&pool->sync_mutex, nullptr);
}

// Returns a record owned by the pool, or null when out of memory; the resource itself is only
// referenced. A nested pool must already have been set up by initlb, and gets a back pointer to
// its record here.
lbResource* lb_addResource(int nodeid, int workerid, lbResourcePool* pool, void* rsrc, bool isPool, bool same_zone,
                           bool is_server) {
  EVMT_ASSERT(pool == NULL);
  lbResource* lbrsrc = static_cast<lbResource*>(calloc(1, sizeof(lbResource)));
  if (lbrsrc == nullptr) {
    DLOG_ERR("Memory allocation failed\n");
    return nullptr;
  }
  lbrsrc->resource = rsrc;
  lbrsrc->isPool = isPool;
  lbrsrc->mypool = pool;
  lbrsrc->same_zone = same_zone;
  lbrsrc->is_server = is_server;
  lbrsrc->nodeid = nodeid;
  lbrsrc->workerid = workerid;
  if (isPool && rsrc != nullptr) {
    lbrsrc->nextLB = static_cast<lbResourcePool*>(rsrc);
    lbrsrc->nextLB->parentLbRsrc = lbrsrc;
  }
  PthreadLock g(&pool->sync_mutex);
  if (same_zone) {
    ++pool->same_zone_resources;
  } else {
    ++pool->resources;
  }
  if (!is_server) {
    place_member(pool, lbrsrc, same_zone);
    return lbrsrc;
  }
  PthreadLock w(&wrr_lock);
  DLOG_DBG("Adding server for node:%d, worker:%d\n", nodeid, workerid);
  place_member(pool, lbrsrc, same_zone);
  // A server whose node id is out of range is still linked into the pool, but weighted and plain
  // server selection cannot find it.
  if (valid_node(nodeid)) {
    wrr_server_list[worker_slot(workerid)][nodeid] = lbrsrc;
    server_details_t* d = &wrr_details.server_details[nodeid];
    // Only the node's first connection changes the schedule and fixes its zone. Connections from
    // further workers just fill their slots.
    if (!d->connected) {
      d->connected = true;
      d->same_zone = same_zone;
      clock_gettime(CLOCK_MONOTONIC, &d->last_reset_time);
      ++wrr_details.list_size;
      if (same_zone) ++wrr_details.num_same_zone_servers;
      handle_wrr_server_change();
      gen_server_priority_list();
    }
  }
  return lbrsrc;
}

lbResource* addRsrcToLbPool(int nodeid, int workerid, lbResourcePool* pool, void* rsrc, bool isPool, bool same_zone,
                            bool is_server) {
  // Runs before lb_addResource because initlb zeroes parentLbRsrc, which that call then sets.
  // Attach a pool that already has members through lb_addResource directly.
  if (isPool && rsrc != nullptr) initlb(static_cast<lbResourcePool*>(rsrc));
  return lb_addResource(nodeid, workerid, pool, rsrc, isPool, same_zone, is_server);
}

// Both lists are searched, general first, so the same_zone argument has no influence. The resource
// stays with the caller; only the record is freed.
int lb_remResource(int workerid, lbResourcePool* pool, void* rsrc, bool same_zone, bool is_server) {
  if (pool == nullptr) return -1;
  PthreadLock g(&pool->sync_mutex);
  bool in_zone_list = false;
  lbResource* r = find_member(&pool->pool, rsrc);
  if (r == nullptr) {
    r = find_member(&pool->same_zone_pool, rsrc);
    in_zone_list = r != nullptr;
  }
  if (r == nullptr) return -1;
  (void)same_zone;
  bool was_cursor = pool->use == r;
  if (was_cursor) {
    // Step past the member while it is still linked.
    vorlin_list_head* head = in_zone_list ? &pool->same_zone_pool : &pool->pool;
    vorlin_list_head* next = list_next(&r->link);
    pool->use = next != head ? member_of(next) : nullptr;
  }
  list_del(&r->link);
  if (in_zone_list) {
    --pool->same_zone_resources;
  } else {
    --pool->resources;
  }
  bool pool_empty = list_empty(&pool->pool) && list_empty(&pool->same_zone_pool);
  if (pool_empty && pool->parentLbRsrc != nullptr) {
    lbResource* parent = pool->parentLbRsrc;
    lbResourcePool* outer = parent->mypool;
    pool->use = nullptr;
    free(r);
    // Unlink the containing member from its own pool; the caller owns the nested pool.
    PthreadLock o(&outer->sync_mutex);
    if (outer->use == parent) advance_cursor_from(outer, parent);
    // If the parent was the only member, the restart in advance_cursor_from leads back to it, as
    // it is still linked; the cursor must not keep it once it is freed.
    if (outer->use == parent) outer->use = nullptr;
    list_del(&parent->link);
    if (parent->same_zone) {
      --outer->same_zone_resources;
    } else {
      --outer->resources;
    }
    pool->parentLbRsrc = nullptr;
    free(parent);
    return 0;
  }
  // Must come before free(r), since the table is searched for this very address.
  if (is_server || in_zone_list || r->is_server) {
    PthreadLock w(&wrr_lock);
    wrr_remove_member(workerid, r);
  }
  if (pool_empty) {
    pool->use = nullptr;
  } else if (was_cursor && pool->use == nullptr) {
    // Done after unlinking, so that the restart cannot choose the member being removed.
    restart_cursor(pool);
  }
  free(r);
  return 0;
}

// With get_server set, the pool supplies only its mutex: the choice comes from the global table
// and may be a member of a different pool. The result stays owned by its pool and is valid until
// it is removed.
lbResource* lb_getResource(lbResourcePool* pool, int workerid, bool get_server) {
  if (pool == nullptr) return nullptr;
  PthreadLock g(&pool->sync_mutex);
  if (get_server) {
    PthreadLock w(&wrr_lock);
    return wrr_get_server(workerid);
  }
  return rr_loadbalance(pool);
}

// Counts only the general list; same-zone members have no index. Null when the index is past the
// end.
lbResource* get_resource_from_index(lbResourcePool* pool, int index) {
  if (pool == nullptr || index < 0) return nullptr;
  PthreadLock g(&pool->sync_mutex);
  int i = 0;
  for (vorlin_list_head* l = vorlin_list_first(&pool->pool); l != &pool->pool; l = list_next(l), ++i) {
    if (i == index) return member_of(l);
  }
  return nullptr;
}

// Takes connected nodes in turn, ignoring in_use and priority. The position is shared by all
// workers, and bit n of servers_to_exclude skips node n.
lbResource* rr_get_server(lbResourcePool* pool, int workerid, uint32_t servers_to_exclude, uint8_t msg_type) {
  if (pool == nullptr) return nullptr;
  PthreadLock g(&pool->sync_mutex);
  PthreadLock wl(&wrr_lock);
  wrr_details_t* w = &wrr_details;
  DLOG_DBG("Getting RR server\n");
  if (w->list_size == 0) {
    DLOG_ERR("No server available in RR list\n");
    return nullptr;
  }
  int ws = worker_slot(workerid);
  int visited = 0;
  bool excluded = false;
  for (;;) {
    if (visited > 0 && visited % w->list_size == 0) {
      // Exclusion is a preference: when a full turn finds nothing and some node was skipped for
      // it, the mask is dropped for a second turn. With nodes 0 and 1 connected and mask 3, the
      // first turn skips both and the second can pick either. Blocked nodes remain skipped.
      if (excluded) {
        servers_to_exclude = 0;
        excluded = false;
        visited = 0;
      } else {
        DLOG_ERR("Fatal Error: Unable to get WRR server\n");
        return nullptr;
      }
    }
    w->rr_curr_list_entry = (w->rr_curr_list_entry + 1) % LB_MAX_NODES;
    int n = w->rr_curr_list_entry;
    server_details_t* d = &w->server_details[n];
    if (!d->connected) continue;
    ++visited;
    // Type 87 is let through to blocked nodes; other types pass over them.
    if (msg_type != 87 && d->block_srv_mgmt) continue;
    if ((servers_to_exclude & (1u << n)) != 0) {
      excluded = true;
      continue;
    }
    lbResource* r = wrr_server_list[ws][n];
    // No further node is tried here, but the position has already moved on, so the next call
    // starts with the following node.
    if (r == nullptr) {
      DLOG_ERR("Failed to get RR server\n");
      return nullptr;
    }
    DLOG_DBG("Selected server:%d of workerid:%d\n", n, ws);
    return r;
  }
}

// Callers in this code hold wrr_lock, as the table is read without locking here. Example: 3
// successes and 1 failure give 75, and 2 of 4 pending requests give an idleness of 50; with
// weights 3 and 1 the result is (225 + 50) / 4 = 68.
uint64_t get_server_priority(int nodeid) {
  if (!valid_node(nodeid)) return 1;
  const server_details_t* d = &wrr_details.server_details[nodeid];
  if (d->override_priority) return d->override_priority_val;
  // Single-precision arithmetic, truncated toward zero.
  uint64_t idle = 100;
  if (wrr_details.total_pend_req != 0) {
    float share = static_cast<float>(d->pend_req_count) / static_cast<float>(wrr_details.total_pend_req) * 100.0f;
    float v = 100.0f - share;
    // A node out of use is not part of the total, so its share can exceed 100; the clamp avoids
    // converting a negative float to unsigned.
    idle = v > 0.0f ? static_cast<uint64_t>(v) : 0;
  }
  // A node without results yet counts as fully successful.
  uint64_t success = 100;
  if (d->sucess_count != 0 || d->fail_count != 0) {
    float v = static_cast<float>(d->sucess_count) / static_cast<float>(d->sucess_count + d->fail_count) * 100.0f;
    success = static_cast<uint64_t>(v);
  }
  uint64_t sw = static_cast<uint16_t>(lbIniCfg.success_rate_weight);
  uint64_t iw = static_cast<uint16_t>(lbIniCfg.relative_idleness_weight);
  uint64_t p = 0;
  if (sw != 0 && iw != 0) {
    p = (success * sw + idle * iw) / (sw + iw);
  } else if (sw != 0) {
    p = success;
  } else if (iw != 0) {
    p = idle;
  }
  // The floor of 1 keeps a busy or failing node in the rotation. With both weights 0 every node
  // without an override gets 1, which makes the rotation even.
  return p == 0 ? 1 : p;
}

// A pend_req_count of 0 leaves the stored count unchanged, and ignore_result updates the load
// without counting a success or failure.
void wrr_update_server_stats(int nodeid, uint64_t pend_req_count, int result, bool ignore_result) {
  if (!valid_node(nodeid)) return;
  PthreadLock g(&wrr_lock);
  server_details_t* d = &wrr_details.server_details[nodeid];
  if (pend_req_count != 0) {
    // Only nodes in use are part of the total, so it is adjusted by the difference just for them.
    if (d->in_use) wrr_details.total_pend_req = wrr_details.total_pend_req - d->pend_req_count + pend_req_count;
    d->pend_req_count = pend_req_count;
  }
  if (d->sucess_count != 0 || d->fail_count != 0) {
    if (monotonic_seconds_since(&d->last_reset_time) > 9) {
      DLOG_DBG("Reseting sucess_count and fail_count to their normalized values\n");
      DLOG_DBG("Current sucess_count:%lu, fail_count:%lu\n", static_cast<unsigned long>(d->sucess_count),
               static_cast<unsigned long>(d->fail_count));
      // Shrinks old history to about ten results so that new ones weigh more: 30 successes and 10
      // failures are 75 percent and become 7 and 2. Counts of 10 or less are kept, but the period
      // starts again either way.
      if (d->sucess_count > 10 || d->fail_count > 10) {
        float v = static_cast<float>(d->sucess_count) / static_cast<float>(d->sucess_count + d->fail_count) * 100.0f;
        uint64_t r = static_cast<uint64_t>(v);
        d->sucess_count = r / 10;
        d->fail_count = (100 - r) / 10;
      }
      clock_gettime(CLOCK_MONOTONIC, &d->last_reset_time);
      DLOG_DBG("New sucess_count:%lu, fail_count:%lu\n", static_cast<unsigned long>(d->sucess_count),
               static_cast<unsigned long>(d->fail_count));
    }
  } else {
    // Without results the period keeps restarting, so it begins with the first counted one.
    clock_gettime(CLOCK_MONOTONIC, &d->last_reset_time);
  }
  if (!ignore_result) {
    if (result != 0) {
      ++d->sucess_count;
    } else {
      ++d->fail_count;
    }
  }
  if (d->in_use) {
    uint64_t p = get_server_priority(nodeid);
    DLOG_DBG("Found resource. Setting priority:%lu\n", static_cast<unsigned long>(p));
    uint64_t diff = p > d->priority ? p - d->priority : d->priority - p;
    // A rebuild restarts the rotation, so small changes are left alone: from 80, a drop to 65 is
    // ignored and one to 60 rebuilds, while at 20 or below a step of 5 is enough. d->priority is
    // the scheduled value, so slow drift adds up until it crosses the limit.
    if (diff >= 20 || (diff >= 5 && d->priority <= 20)) gen_server_priority_list();
  }
}

void wrr_overwrite_priority(int nodeid, uint64_t value) {
  if (!valid_node(nodeid)) return;
  PthreadLock g(&wrr_lock);
  server_details_t* d = &wrr_details.server_details[nodeid];
  // Repeating the same override must not restart the rotation.
  if (d->override_priority && d->override_priority_val == value) return;
  d->override_priority = true;
  d->override_priority_val = value;
  // For a node not in use the value is only stored, and applies once a rebuild finds it in use.
  // Removing the node's last connection clears the override.
  if (d->in_use) gen_server_priority_list();
}

void wrr_reset_actual_priority(int nodeid) {
  if (!valid_node(nodeid)) return;
  PthreadLock g(&wrr_lock);
  server_details_t* d = &wrr_details.server_details[nodeid];
  if (!d->override_priority) return;
  d->override_priority = false;
  d->override_priority_val = 1;
  // The rebuild computes the priority from the statistics, which kept accumulating during the
  // override.
  if (d->in_use) gen_server_priority_list();
}

// Affects rr_get_server only; weighted selection does not look at this flag. The block ends with
// readd_srv_for_mgmt or when the node's last connection is removed.
void block_srv_for_mgmt(int nodeid) {
  if (!valid_node(nodeid)) return;
  PthreadLock g(&wrr_lock);
  wrr_details.server_details[nodeid].block_srv_mgmt = true;
}

void readd_srv_for_mgmt(int nodeid) {
  if (!valid_node(nodeid)) return;
  PthreadLock g(&wrr_lock);
  wrr_details.server_details[nodeid].block_srv_mgmt = false;
}
