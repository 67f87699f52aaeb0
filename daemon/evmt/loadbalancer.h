// Resource pools with round-robin selection, and the choice of an HSM server connection by
// weighted round robin (zones, priorities from success rate and idleness) or plain round robin.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "qyvd/daemon_utils.h"

constexpr int LB_MAX_NODES = 32;
constexpr int LB_MAX_WORKERS = 32;

struct lbResource;

struct lbResourcePool {
  vorlin_list_head pool;
  vorlin_list_head same_zone_pool;
  lbResource* use;
  bool using_zone_pool;
  int resources;
  int same_zone_resources;
  lbResource* parentLbRsrc;
  pthread_mutex_t sync_mutex;
};

struct lbResource {
  vorlin_list_head link;  // first member: a link is the resource's address
  bool isPool;
  void* resource;
  lbResourcePool* mypool;
  lbResourcePool* nextLB;
  bool same_zone;
  bool is_server;
  int nodeid;
  int workerid;
};

struct lbInitConfiguration {
  int16_t success_rate_weight;
  int16_t relative_idleness_weight;
  bool prefer_same_zone;
};

struct server_details_t {
  bool connected;
  bool in_use;
  bool same_zone;
  uint64_t priority;
  uint64_t pend_req_count;
  uint64_t sucess_count;
  uint64_t fail_count;
  struct timespec last_reset_time;  // monotonic
  bool override_priority;
  uint64_t override_priority_val;
  bool block_srv_mgmt;
};

struct wrr_details_t {
  server_details_t server_details[LB_MAX_NODES];
  int list_size;
  int curr_list_entry;
  int rr_curr_list_entry;
  int64_t c_priority;
  uint64_t max_priority;
  uint64_t gcd_priority;
  uint64_t total_pend_req;
  int num_same_zone_servers;
};

extern lbInitConfiguration lbIniCfg;
extern wrr_details_t wrr_details;
extern lbResource* wrr_server_list[LB_MAX_WORKERS][LB_MAX_NODES];
extern pthread_mutex_t wrr_lock;

void loadbalance_init(const lbInitConfiguration* cfg);
void init_wrr();
void initlb(lbResourcePool* pool);

lbResource* lb_addResource(int nodeid, int workerid, lbResourcePool* pool, void* rsrc, bool isPool, bool same_zone,
                           bool is_server);
lbResource* addRsrcToLbPool(int nodeid, int workerid, lbResourcePool* pool, void* rsrc, bool isPool, bool same_zone,
                            bool is_server);
// 0 when the member was found and removed, -1 otherwise.
int lb_remResource(int workerid, lbResourcePool* pool, void* rsrc, bool same_zone, bool is_server);
lbResource* lb_getResource(lbResourcePool* pool, int workerid, bool get_server);
lbResource* get_resource_from_index(lbResourcePool* pool, int index);
lbResource* rr_get_server(lbResourcePool* pool, int workerid, uint32_t servers_to_exclude, uint8_t msg_type);

void wrr_update_server_stats(int nodeid, uint64_t pend_req_count, int result, bool ignore_result);
void wrr_overwrite_priority(int nodeid, uint64_t value);
void wrr_reset_actual_priority(int nodeid);
void block_srv_for_mgmt(int nodeid);
void readd_srv_for_mgmt(int nodeid);

// The priority a node would get now (exposed for the schedule and its tests).
uint64_t get_server_priority(int nodeid);
