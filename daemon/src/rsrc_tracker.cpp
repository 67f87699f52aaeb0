// Resource tracker: identifier lists, application and session tables, contexts and clean-ups.
#include "rsrc_tracker.h"

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "qyvd/daemon_log.h"
#include "qyvd/daemon_utils.h"

uint16_t free_app_ids[MAX_APPS];
uint16_t free_session_ids[MAX_SESSIONS];
uint16_t free_ctx_ids[MAX_CTX];
list_details_t app_ids_list_details;
list_details_t session_ids_list_details;
list_details_t ctx_ids_list_details;
app_list_t app_list[MAX_APPS];
session_list_t session_list[MAX_SESSIONS];

namespace {

ctx_free_sender g_ctx_free_sender = nullptr;
bool g_initialised = false;

// Ids each list was filled with.
bool id_in_range(const uint16_t* list, uint16_t id) {
  if (list == free_ctx_ids) return id >= 1 && id <= MAX_CTX;
  if (list == free_app_ids) return id < MAX_APPS;
  if (list == free_session_ids) return id < MAX_SESSIONS;
  return false;
}

// Which ids each list holds now (guarded by the list's lock): an id handed back twice would be
// handed out twice.
bool g_app_ids_in[MAX_APPS];
bool g_session_ids_in[MAX_SESSIONS];
bool g_ctx_ids_in[MAX_CTX + 1];

// The membership flags of a list, indexed by id (ids already checked against the list's range).
bool* member_flags(const uint16_t* list) {
  if (list == free_ctx_ids) return g_ctx_ids_in;
  if (list == free_app_ids) return g_app_ids_in;
  return g_session_ids_in;
}


int find_parent_app_id(uint32_t session_id, uint16_t* app_id) {
  if (app_id == nullptr) {
    DLOG_ERR("Invalid input\n");
    return -1;
  }
  session_list_t* s = &session_list[session_id & 0x3ff];
  PthreadLock g(&s->lock);
  if (s->rsrc == nullptr) {
    // A lookup of a handle that names no session: an answer, not an error.
    DLOG_DBG("No session at index %u\n", session_id & 0x3ff);
    return -1;
  }
  *app_id = s->rsrc->app_id;
  return 0;
}

app_list_t* get_app_entry(uint32_t session_id) {
  uint16_t app_id = 0;
  if (find_parent_app_id(session_id, &app_id) != 0) return nullptr;
  if (app_id >= MAX_APPS) return nullptr;
  return &app_list[app_id];
}

void free_tree_cb(node* n, void* /*data*/) { free(n); }

void close_session_from_client(node* n, void* /*data*/) {
  const uint64_t idx = n->key;
  if (idx >= MAX_SESSIONS) {
    DLOG_ERR("Invalid input\n");
    free(n);
    return;
  }
  session_list_t* s = &session_list[idx];
  {
    PthreadLock g(&s->lock);
    s->rsrc = nullptr;
  }
  free(n);
  add_id_to_list(free_session_ids, &session_ids_list_details, static_cast<uint16_t>(idx));
}

struct ctx_walk {
  bool del_from_hsm;
  uint32_t node_id;
};

void delete_ctx_from_client(node* n, void* data) {
  auto* w = static_cast<ctx_walk*>(data);
  auto* c = reinterpret_cast<ctx_rsrc_t*>(n);
  if (w->del_from_hsm) {
    if (g_ctx_free_sender == nullptr ||
        g_ctx_free_sender(c->node_id, c->actual_ctx_id, ~uint64_t{0}, 0) != 0)
      DLOG_ERR("Failed to delete ctx\n");
  }
  const uint16_t id = static_cast<uint16_t>(n->key);
  free(n);
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, id);
}

void clear_ctx_from_client(node* n, void* data) {
  auto* w = static_cast<ctx_walk*>(data);
  auto* c = reinterpret_cast<ctx_rsrc_t*>(n);
  if (c->node_id != w->node_id) return;
  const uint16_t id = static_cast<uint16_t>(n->key);
  n->key = 0;
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, id);
}

void clear_key_on_node(node* n, void* data) {
  auto* w = static_cast<ctx_walk*>(data);
  if (reinterpret_cast<key_rsrc_t*>(n)->node_id == w->node_id) n->key = 0;
}

int del_app_session_keys(uint32_t app_id, bool /*del_from_hsm*/) {
  // Session keys are recorded by the key-creation paths of the cluster engine; the tracker only
  // forgets them here.
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  traverse_tree(a->rsrc->key_tree, free_tree_cb, nullptr);
  a->rsrc->key_tree = nullptr;
  return 0;
}

int del_app_ctxs(uint32_t app_id, bool del_from_hsm) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  ctx_walk w{del_from_hsm, 0};
  traverse_tree(a->rsrc->ctx_tree, delete_ctx_from_client, &w);
  a->rsrc->ctx_tree = nullptr;
  return 0;
}

void clear_app_rsrcs_on_srv(uint32_t app_id, uint32_t node_id) {
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_DBG("Valid app not found\n");
    return;
  }
  ctx_walk w{false, node_id};
  traverse_tree(a->rsrc->key_tree, clear_key_on_node, &w);
  a->rsrc->key_tree = convert_to_avl_tree(delete_removed_nodes(a->rsrc->key_tree, a->rsrc->key_tree));
  traverse_tree(a->rsrc->ctx_tree, clear_ctx_from_client, &w);
  a->rsrc->ctx_tree = convert_to_avl_tree(delete_removed_nodes(a->rsrc->ctx_tree, a->rsrc->ctx_tree));
}

}  // namespace

int get_id_from_list(uint16_t* list, list_details_t* details, uint16_t* id) {
  if (list == nullptr || details == nullptr || id == nullptr) {
    DLOG_ERR("Invalid inputs\n");
    return -1;
  }
  PthreadLock g(&details->lock);
  if (details->tail == (details->head + 1) % details->size) {
    DLOG_ERR("List is empty. Cannot get ID\n");
    return -1;
  }
  *id = list[details->head];
  details->head = static_cast<uint16_t>((details->head + 1) % details->size);
  if (id_in_range(list, *id)) member_flags(list)[*id] = false;
  return 0;
}

int add_id_to_list(uint16_t* list, list_details_t* details, uint16_t id) {
  if (list == nullptr || details == nullptr) {
    DLOG_ERR("Invalid inputs\n");
    return -1;
  }
  PthreadLock g(&details->lock);
  if (details->head == (details->tail + 1) % details->size) {
    DLOG_ERR("List is full. Cannot add:%u\n", id);
    return -1;
  }
  if (!id_in_range(list, id)) {
    DLOG_ERR("Invalid ID. Cannot add:%u\n", id);
    return -1;
  }
  if (member_flags(list)[id]) {
    DLOG_ERR("ID already free. Cannot add:%u\n", id);
    return -1;
  }
  member_flags(list)[id] = true;
  details->tail = static_cast<uint16_t>((details->tail + 1) % details->size);
  list[details->tail] = id;
  return 0;
}

int init_rsrc() {
  if (!g_initialised) {
    if (pthread_mutex_init(&app_ids_list_details.lock, nullptr) != 0 ||
        pthread_mutex_init(&session_ids_list_details.lock, nullptr) != 0 ||
        pthread_mutex_init(&ctx_ids_list_details.lock, nullptr) != 0)
      return -1;
    for (auto& a : app_list)
      if (pthread_mutex_init(&a.lock, nullptr) != 0) return -1;
    for (auto& s : session_list)
      if (pthread_mutex_init(&s.lock, nullptr) != 0) return -1;
    g_initialised = true;
  }
  for (auto& a : app_list) {
    PthreadLock g(&a.lock);
    a.rsrc = nullptr;
  }
  for (auto& s : session_list) {
    PthreadLock g(&s.lock);
    s.rsrc = nullptr;
  }
  std::fill(std::begin(g_app_ids_in), std::end(g_app_ids_in), true);
  std::fill(std::begin(g_session_ids_in), std::end(g_session_ids_in), true);
  std::fill(std::begin(g_ctx_ids_in), std::end(g_ctx_ids_in), true);
  g_ctx_ids_in[0] = false;
  for (uint16_t i = 0; i < MAX_APPS; ++i) free_app_ids[i] = i;
  for (uint16_t i = 0; i < MAX_SESSIONS; ++i) free_session_ids[i] = i;
  for (uint16_t i = 0; i < MAX_CTX; ++i) free_ctx_ids[i] = static_cast<uint16_t>(i + 1);
  app_ids_list_details.head = 0;
  app_ids_list_details.tail = MAX_APPS - 1;
  app_ids_list_details.size = MAX_APPS;
  session_ids_list_details.head = 0;
  session_ids_list_details.tail = MAX_SESSIONS - 1;
  session_ids_list_details.size = MAX_SESSIONS;
  ctx_ids_list_details.head = 0;
  ctx_ids_list_details.tail = MAX_CTX - 1;
  ctx_ids_list_details.size = MAX_CTX;
  return 0;
}

void rsrcs_flush() {
  del_all_tokens();
  for (uint32_t id = 0; id < MAX_APPS; ++id) close_app_complete(id, false);
}

// Approved quorum tokens are kept by the cluster engine; none is held before it exists.
int del_all_tokens() { return 0; }

int create_app(uint16_t* app_id) { return get_id_from_list(free_app_ids, &app_ids_list_details, app_id); }
int release_app_id(uint16_t app_id) { return add_id_to_list(free_app_ids, &app_ids_list_details, app_id); }

int app_init(uint32_t app_id) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  auto* rec = static_cast<app_rsrc_t*>(calloc(1, sizeof(app_rsrc_t)));
  if (rec == nullptr) {
    DLOG_ERR("Failed to allocate memory for app\n");
    release_app_id(static_cast<uint16_t>(app_id));
    return -1;
  }
  {
    PthreadLock g(&app_list[app_id].lock);
    if (app_list[app_id].rsrc == nullptr) {
      rec->state = OPEN;
      app_list[app_id].rsrc = rec;
      return 0;
    }
  }
  DLOG_ERR("App already exists\n");
  free(rec);
  release_app_id(static_cast<uint16_t>(app_id));
  return -1;
}

bool is_app_id_active(uint32_t app_id) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return false;
  }
  PthreadLock g(&app_list[app_id].lock);
  if (app_list[app_id].rsrc == nullptr) {
    DLOG_DBG("App not found\n");
    return false;
  }
  return true;
}

bool does_app_contains_multiple_sessions(uint32_t app_id) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return false;
  }
  PthreadLock g(&app_list[app_id].lock);
  const app_rsrc_t* a = app_list[app_id].rsrc;
  if (a == nullptr) {
    DLOG_ERR("App not found\n");
    return false;
  }
  return a->session_tree != nullptr && (a->session_tree->left != nullptr || a->session_tree->right != nullptr);
}

bool session_get_set_login_progress(uint32_t app_id, bool get) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return false;
  }
  PthreadLock g(&app_list[app_id].lock);
  app_rsrc_t* a = app_list[app_id].rsrc;
  if (a == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return false;
  }
  if (get) return a->state == LOGIN_RESP_WAITING;
  a->state = LOGIN_RESP_WAITING;
  return false;
}

namespace {
int set_app_state(uint32_t app_id, app_state st) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  PthreadLock g(&app_list[app_id].lock);
  if (app_list[app_id].rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  app_list[app_id].rsrc->state = st;
  return 0;
}
}  // namespace

int session_mark_privilege_app_sessions(uint32_t app_id) { return set_app_state(app_id, LOGGED_IN); }
int session_unmark_privilege_app_sessions(uint32_t app_id) { return set_app_state(app_id, OPEN); }

int get_session_app_id(uint32_t session_id) {
  session_list_t* s = &session_list[session_id & 0x3ff];
  PthreadLock g(&s->lock);
  return s->rsrc == nullptr ? -1 : s->rsrc->app_id;
}

bool is_sess_privileged(uint32_t session_id, int appid) {
  app_list_t* a;
  if (appid == -1) {
    a = get_app_entry(session_id);
    if (a == nullptr) {
      DLOG_DBG("Valid app entry not found\n");
      return false;
    }
  } else {
    if (appid < 0 || appid >= MAX_APPS) {
      DLOG_ERR("Invalid app id\n");
      return false;
    }
    a = &app_list[appid];
  }
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_DBG("Valid app not found\n");
    return false;
  }
  return a->rsrc->state == LOGGED_IN;
}

int create_session(uint16_t* sess_id) { return get_id_from_list(free_session_ids, &session_ids_list_details, sess_id); }
int release_session_id(uint16_t sess_id) {
  return add_id_to_list(free_session_ids, &session_ids_list_details, sess_id);
}

int open_session(uint32_t app_id, uint32_t sess_id) {
  const uint16_t idx = static_cast<uint16_t>(sess_id & 0x3ff);
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    release_session_id(idx);
    return -1;
  }
  auto* rec = static_cast<session_rsrc_t*>(calloc(1, 64));
  if (rec == nullptr) {
    DLOG_ERR("Failed to allocate memory for session\n");
    release_session_id(idx);
    return -1;
  }
  rec->nd.key = idx;
  rec->nd.height = 1;
  rec->app_id = static_cast<uint16_t>(app_id);
  if (clock_gettime(CLOCK_MONOTONIC, &rec->created_time) != 0) {
    DLOG_ERR("Failed to set session created time\n");
    free(rec);
    release_session_id(idx);
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  int rc = 0;
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("App not found\n");
      free(rec);
      rc = -1;
    } else {
      int ret = 0;
      a->rsrc->session_tree = insert_node_to_tree(a->rsrc->session_tree, &rec->nd, &ret);
      if (ret != 0) {
        DLOG_ERR("Failed to add session\n");
        free(rec);
        rc = -1;
      } else {
        session_list_t* s = &session_list[idx];
        PthreadLock sg(&s->lock);
        if (s->rsrc == nullptr) {
          s->rsrc = rec;
        } else {
          a->rsrc->session_tree = delete_node(a->rsrc->session_tree, idx, nullptr);
          DLOG_ERR("Session already exists\n");
          rc = -1;
        }
      }
    }
  }
  if (rc != 0) release_session_id(idx);
  return rc;
}

bool is_sess_valid(uint32_t session_id) {
  session_list_t* s = &session_list[session_id & 0x3ff];
  PthreadLock g(&s->lock);
  if (s->rsrc == nullptr) {
    DLOG_DBG("No session found\n");
    return false;
  }
  return true;
}

session_list_t* get_session_list_entry(uint32_t sess_id) {
  if (sess_id >= MAX_SESSIONS) {
    DLOG_ERR("Invalid session id :0x%x\n", sess_id);
    return nullptr;
  }
  return &session_list[sess_id];
}

int close_and_free_session(uint32_t session_id) {
  const uint16_t idx = static_cast<uint16_t>(session_id & 0x3ff);
  app_list_t* a = get_app_entry(session_id);
  if (a == nullptr) {
    DLOG_ERR("Valid app not entry found\n");
    return -1;
  }
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("Valid app not found\n");
      return -1;
    }
    if (search_tree(a->rsrc->session_tree, idx) == nullptr) {
      DLOG_ERR("Session not found\n");
      return -1;
    }
    // Readers of the session slot hold only its lock: the slot lets go of the record before the
    // record is freed.
    {
      session_list_t* s = &session_list[idx];
      PthreadLock sg(&s->lock);
      s->rsrc = nullptr;
    }
    int ret = -1;
    a->rsrc->session_tree = delete_node(a->rsrc->session_tree, idx, &ret);
  }
  release_session_id(idx);
  return 0;
}

int close_all_sessions(uint32_t app_id) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return -1;
  }
  traverse_tree(a->rsrc->session_tree, close_session_from_client, nullptr);
  a->rsrc->session_tree = nullptr;
  return 0;
}

void set_ctx_free_sender(ctx_free_sender fn) { g_ctx_free_sender = fn; }

int new_ctx(uint32_t session_id, uint64_t actual_ctx_id, uint32_t node_id, uint16_t* ctx_id_out) {
  app_list_t* a = get_app_entry(session_id);
  if (a == nullptr) {
    DLOG_ERR("Valid app entry not found\n");
    return -1;
  }
  uint16_t id = 0;
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("Valid app not found\n");
      return -1;
    }
    if (get_id_from_list(free_ctx_ids, &ctx_ids_list_details, &id) != 0) {
      DLOG_ERR("Max ctx already created\n");
      return -1;
    }
    auto* c = static_cast<ctx_rsrc_t*>(calloc(1, sizeof(ctx_rsrc_t)));
    bool ok = c != nullptr;
    if (!ok) DLOG_ERR("Failed to allocate ctx\n");
    if (ok) {
      c->nd.key = id;
      c->nd.height = 1;
      int ret = 0;
      a->rsrc->ctx_tree = insert_node_to_tree(a->rsrc->ctx_tree, &c->nd, &ret);
      if (ret != 0) {
        DLOG_ERR("Failed to add ctx\n");
        free(c);
        ok = false;
      } else {
        c->node_id = node_id;
        c->actual_ctx_id = actual_ctx_id;
      }
    }
    if (ok) {
      if (ctx_id_out != nullptr) *ctx_id_out = id;
      return 0;
    }
  }
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, id);
  return -1;
}

bool get_ctx_server(uint16_t ctx_id, uint32_t session_id, uint32_t* node_id, uint64_t* actual_ctx_id) {
  app_list_t* a = get_app_entry(session_id);
  if (a == nullptr) {
    DLOG_ERR("Valid app entry not found\n");
    return false;
  }
  PthreadLock g(&a->lock);
  if (a->rsrc == nullptr) {
    DLOG_ERR("Valid app not found\n");
    return false;
  }
  auto* c = reinterpret_cast<ctx_rsrc_t*>(search_tree(a->rsrc->ctx_tree, ctx_id));
  if (c == nullptr) return false;
  if (node_id != nullptr) *node_id = c->node_id;
  if (actual_ctx_id != nullptr) *actual_ctx_id = c->actual_ctx_id;
  return true;
}

int delete_ctx(uint16_t ctx_id, uint32_t session_id, uint64_t connid, uint32_t req_id) {
  app_list_t* a = get_app_entry(session_id);
  if (a == nullptr) {
    DLOG_ERR("Valid app entry not found\n");
    return -1;
  }
  {
    PthreadLock g(&a->lock);
    if (a->rsrc == nullptr) {
      DLOG_ERR("Valid app not found\n");
      return -1;
    }
    auto* c = reinterpret_cast<ctx_rsrc_t*>(search_tree(a->rsrc->ctx_tree, ctx_id));
    if (c == nullptr) {
      // Nothing recorded under this id: it is not handed back, since it is not ours to return.
      return -1;
    }
    if (g_ctx_free_sender == nullptr || g_ctx_free_sender(c->node_id, c->actual_ctx_id, connid, req_id) != 0)
      DLOG_ERR("Failed to delete session ctx\n");
    a->rsrc->ctx_tree = delete_node(a->rsrc->ctx_tree, ctx_id, nullptr);
  }
  add_id_to_list(free_ctx_ids, &ctx_ids_list_details, ctx_id);
  return 0;
}

int clear_session_rsrcs(uint32_t app_id, uint32_t /*sess_index*/) {
  // Session keys of one session are recorded by the key-creation paths; none exist before them.
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  return 0;
}

int clear_app_rsrcs(uint32_t app_id, bool del_from_hsm) {
  int rc = 0;
  if (del_app_session_keys(app_id, del_from_hsm) != 0) {
    DLOG_ERR("Failed to delete session keys\n");
    rc = -1;
  }
  if (del_app_ctxs(app_id, del_from_hsm) != 0) {
    DLOG_ERR("Failed to delete ctxs\n");
    rc = -1;
  }
  return rc;
}

int close_app_complete(uint32_t app_id, bool del_from_hsm) {
  if (app_id >= MAX_APPS) {
    DLOG_ERR("Invalid app id\n");
    return -1;
  }
  // One critical section from the check to the release: two closers of one application (the
  // main timer and a finalise, say) cannot both pass the check and hand the id back twice.
  app_list_t* a = &app_list[app_id];
  PthreadLock g(&a->lock);
  app_rsrc_t* rec = a->rsrc;
  if (rec == nullptr) {
    DLOG_DBG("Valid app not found\n");
    return -1;
  }
  DLOG_INF("App shutdown - [%0x] - deleting sessions & sess keys \n", app_id);
  traverse_tree(rec->key_tree, free_tree_cb, nullptr);
  rec->key_tree = nullptr;
  ctx_walk w{del_from_hsm, 0};
  traverse_tree(rec->ctx_tree, delete_ctx_from_client, &w);
  rec->ctx_tree = nullptr;
  traverse_tree(rec->session_tree, close_session_from_client, nullptr);
  rec->session_tree = nullptr;
  a->rsrc = nullptr;
  free(rec);
  release_app_id(static_cast<uint16_t>(app_id));
  return 0;
}

int delete_server_rsrcs(uint32_t node_id) {
  if (node_id >= MAX_NODES) {
    DLOG_ERR("Invalid input\n");
    return -1;
  }
  for (uint32_t id = 0; id < MAX_APPS; ++id) clear_app_rsrcs_on_srv(id, node_id);
  return 0;
}
