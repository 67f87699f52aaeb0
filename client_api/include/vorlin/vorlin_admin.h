/* Administration of the HSM as a whole and of its partitions: initialisation (from a record, from
 * name/value pairs or from a board-configuration file), completion, zeroisation and shutdown, the
 * FIPS self-test, configuration values and the pre-generation cache, M values, partitions and
 * their private data, the HSM label and firmware version, policies and statistics.
 *
 * Numbers inside command and reply records are big-endian; the caller-side records below are host
 * order unless a field says otherwise. Handles are masked to their low 30 bits unless a function
 * says otherwise. */
#ifndef VORLIN_ADMIN_H
#define VORLIN_ADMIN_H

#include <stddef.h>
#include <stdint.h>

#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_hsm_info.h"
#include "vorlin/vorlin_opcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSM_INIT_CONFIG_SIZE 168u
#define HSM_INIT_COMMAND_SIZE 220u
#define HSM_GROUP_ID_SIZE 32u
#define HSM_LABEL_SIZE 50u
#define ALL_PARTITION_INFO_RESPONSE_SIZE 8220u
#define ALL_PARTITION_INFO_COUNT 33u
#define PARTITION_COUNT_RESPONSE_SIZE 432u
#define PARTN_PRIV_DATA_CHUNK 8140u
#define HSM_STATS_MAX_GROUPS 5u

/* The body of the initialisation request (168 bytes). Numbers are stored big-endian, as sent. */
typedef struct hsm_init_config {
  uint32_t fips_state;          /* 0, 2 or 3 */
  uint8_t reserved0[26];
  uint8_t option_a;             /* bit 5 enable_3x_support; bits 6-7 ecc_caching_mode */
  uint8_t option_b;             /* bit 0 backup_by_mco; bit 1 block_delete_user;
                                   bits 2-5 pfs_with_strong_crypto; bit 6 eidas_policy */
  uint32_t login_fail_count;
  uint32_t secret_key_wrap;
  uint32_t secret_key_unwrap;
  uint32_t private_key_wrap;
  uint32_t private_key_unwrap;
  uint32_t max_password_length;
  uint32_t min_password_length;
  uint32_t cloning;
  char group_id[32];            /* NUL-terminated, at most 31 characters */
  char label[50];               /* NUL-terminated, at most 49 characters */
  uint8_t reserved1[2];
  uint32_t kek_method;
  uint8_t cert_auth;
  uint8_t reserved2[3];
  uint32_t node_id;             /* low 20 bits */
  uint32_t bmpay;
  uint32_t mfk;
} hsm_init_config;

/* The group secret carried by the initialisation request (32-byte field, NUL-padded): a setting
 * whose default is "KELP_TORVA". A null or over-long value is refused (ERR_INVALID_INPUT) and
 * the setting is left as it was; the value is copied. */
uint32_t Vqx2SetInitGroupSecret(const char* secret);

typedef struct hsm_config_item {
  uint32_t handle;
  uint32_t key;
  uint32_t value;
} hsm_config_item;

typedef struct pregen_cache_update {
  uint32_t handle;
  uint32_t length;
  const char* tmpl;
} pregen_cache_update;

typedef struct pregen_cache_query {
  uint32_t handle;
  uint32_t size; /* in: capacity of buffer; out: the size reported */
  uint8_t* buffer; /* may be null: only the size is asked for */
  uint32_t flag;
} pregen_cache_query;

typedef struct policy_set_query {
  uint32_t handle;
  uint16_t count; /* out */
  uint16_t size;  /* in: size of buffer; out: the size the HSM reports */
  uint8_t* buffer; /* may be null */
} policy_set_query;

/* policy points at: policy id u32, value length u32, value bytes (host order). */
typedef struct policy_update {
  uint32_t handle;
  const uint8_t* policy;
} policy_update;

/* A printed policy entry: id (type << 8 | index), value kind (1: one byte, 4: a 32-bit
 * big-endian partition mask), then the value. */
typedef struct policy_entry {
  uint32_t id;
  uint32_t kind;
  uint8_t value[4];
} policy_entry;

typedef struct hsm_stats_query {
  uint8_t* buffer;
  uint32_t* size; /* in: capacity of buffer; out: the size reported */
  uint32_t handle;
  uint32_t version; /* statistics layout version word, sent as given */
  uint8_t group_count;
  uint8_t groups[5];
} hsm_stats_query;

typedef struct partition_stats_query {
  uint8_t* buffer;
  uint32_t* size;
  uint32_t handle;
  uint32_t version;
  uint8_t reserved[16];
  uint8_t group_count;
  uint8_t groups[5];
} partition_stats_query;

typedef struct partition_create_args {
  uint32_t handle;
  uint8_t name_len;
  uint8_t pad0[3];
  uint32_t size1;
  uint32_t size2;
  uint32_t size3;
  uint32_t name2_len;
  uint8_t flags;
  uint8_t reserved[2];
  uint8_t option;
  uint8_t mode;            /* 0 or 1 */
  int8_t selector;         /* 0 to 3 */
  uint8_t selector_present;
  const char* name;
  const char* name2;
} partition_create_args;

/* Initialisation, completion, zeroisation, shutdown, FIPS self-test. */
uint32_t Vqx2InitHSMCommon(uint32_t handle, const hsm_init_config* config);
uint32_t Vqx2InitHSM(uint32_t handle, const char* path);
uint32_t Vqx2InitHSMNew(uint32_t handle, const char** pairs, uint32_t count);
uint32_t Vqx2InitHSMFenwray(uint32_t handle, const hsm_init_config* config);
uint32_t Vqx2InitHSMDoneCommon(uint32_t handle, uint32_t forget);
uint32_t Vqx2InitHSMDone(uint32_t handle);
uint32_t Vqx2InitHSMDone2(uint32_t handle, uint32_t forget);
uint32_t Vqx2ZeroizeHSMCommon(uint32_t handle, uint32_t forget);
uint32_t Vqx2ZeroizeHSM(uint32_t handle);
uint32_t Vqx2ZeroizeHSM2(uint32_t handle, uint32_t forget);
uint32_t Vqx2VendorZeroizeHSM(uint32_t handle, uint8_t mode);
uint32_t Vqx2VendorZeroizeHSM2(uint32_t handle, uint8_t mode, uint32_t forget);
uint32_t Vqx2ShutdownHSM(uint32_t handle);
uint32_t Vqx2InvokeFipsCommon(const uint32_t args[2]);
uint32_t Vqx2InvokeFips(uint32_t handle);
uint32_t Vqx2InvokeFips2(const uint32_t args[2]);

/* Board-configuration file: fills config from the key=value lines at path. */
uint32_t read_board_configuration(const char* path, hsm_init_config* config,
                                  uint32_t* out_max_password_length, uint32_t* out_node_id);

/* Configuration, pre-generation cache, slave configuration, M values. */
uint32_t Vqx2SetHSMConfig(hsm_config_item* item);
uint32_t Vqx2SetConfigPreGenCacheSize(pregen_cache_update* update);
uint32_t Vqx2GetConfigPreGenCacheSize(pregen_cache_query* query);
uint32_t Vqx2RSAPregenCacheSize(uint32_t handle, uint8_t out[12]);
uint32_t Vqx2SetSlaveConfig(uint32_t handle, uint32_t value);
uint32_t Vqx2GetMValue(uint32_t handle, uint32_t service, uint8_t* m, packet_info* info);
uint32_t Vqx2SetMValue(uint32_t handle, uint32_t service, uint8_t m, packet_info* info);

/* Partitions. */
uint32_t Vqx2CreatePartitionCommon(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                                   uint32_t size2, uint32_t size3, uint8_t flags, const char* name2,
                                   uint32_t name2_len, uint8_t option, uint8_t mode, int8_t selector);
uint32_t Vqx2CreatePartition(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                             uint32_t size2, uint32_t size3, uint8_t flags);
uint32_t Vqx2CreatePartition2(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                              uint32_t size2, uint32_t size3, uint8_t flags, const char* name2,
                              uint32_t name2_len);
uint32_t Vqx2CreatePartition3(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                              uint32_t size2, uint32_t size3, uint8_t flags, const char* name2,
                              uint32_t name2_len, uint8_t option);
uint32_t Vqx2CreatePartitionNew(uint32_t handle, const char* name, uint32_t name_len, uint32_t size1,
                                uint32_t size2, uint32_t size3, uint8_t flags, const char* name2,
                                uint32_t name2_len, uint8_t option);
uint32_t VqxCreatePartition(const partition_create_args* args);
uint32_t Vqx2DeletePartitionCommon(uint32_t handle, const char* name, uint32_t name_len, uint32_t flag);
uint32_t Vqx2ResizePartition(uint32_t handle, const char* name, uint32_t name_len, uint32_t amount1,
                             uint8_t qualifier1, uint32_t amount2, uint8_t qualifier2, uint32_t amount3,
                             uint8_t qualifier3, uint32_t flag);
/* a5..a8: the four u32 summary values; a9, a10, a3, a4: the four summary bytes. */
uint32_t Vqx2GetAllPartitionInfo(uint32_t handle, PartitionInfo out[33], uint8_t* a3, uint8_t* a4,
                                 uint32_t* a5, uint32_t* a6, uint32_t* a7, uint32_t* a8, uint8_t* a9,
                                 uint8_t* a10);
uint32_t Vqx2GetPartitionCount(uint32_t handle, uint8_t* count, uint8_t ids[33], uint32_t v1[33],
                               uint32_t v2[33], uint32_t v3[33]);
uint32_t Vqx2PartitionInfo(uint32_t ignored, uint8_t buffer[1024], uint32_t* state, uint32_t handle);
uint32_t Vqx2TranslatePartitionInfo(uint32_t ignored, void* out, const void* in);
uint32_t Vqx2GetHSMLabel(uint32_t handle, char dst[50]);
uint32_t Vqx2GetHSMLabel1(uint32_t handle, uint8_t* buffer, uint8_t size);
uint32_t Vqx2FWVersion(uint32_t handle, uint8_t* buffer, uint32_t* size);

/* Partition private data. */
uint32_t Vqx2UpdatePartnPriveDataChunk(uint32_t handle, const char* name, uint32_t name_len, const uint8_t* data,
                                       uint32_t chunk_len, uint32_t total_len, uint32_t offset,
                                       uint32_t chunk_flags);
uint32_t Vqx2UpdatePartnPriveData(uint32_t handle, const char* name, uint32_t name_len, const uint8_t* data,
                                  uint32_t total_len, uint32_t base_offset);
uint32_t Vqx2GetPartnPriveDatachunk(uint32_t handle, const char* name, uint32_t name_len, uint8_t* buffer,
                                    uint32_t* len, uint32_t offset);
uint32_t Vqx2GetPartnPriveData(uint32_t handle, const char* name, uint32_t name_len, uint8_t* buffer,
                               uint32_t* len, uint32_t base_offset);
uint32_t Vqx2DeletePartnPriveData(uint32_t handle, const char* name, uint32_t name_len);

/* Policies and statistics. */
uint32_t Vqx2GetPolicySet(policy_set_query* query);
uint32_t Vqx2SetPolicy(policy_update* update);
uint32_t Vqx2GetHSMStats(hsm_stats_query* query);
uint32_t Vqx2GetPartitionStats(partition_stats_query* query);
const char* policyToString(uint32_t type);
void print_policy_str(const policy_entry* entry, uint32_t handle);
uint32_t get_hsm_stats_v1_group_len(uint32_t group);
uint32_t get_partition_stats_v1_group_len(uint32_t group);
uint32_t get_hsm_stats_group_len(uint32_t version, uint32_t group);
uint32_t get_partition_stats_group_len(uint32_t version, uint32_t group);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(hsm_init_config) == HSM_INIT_CONFIG_SIZE, "hsm_init_config is 168 bytes");
static_assert(offsetof(hsm_init_config, option_a) == 30, "option bits A at 30");
static_assert(offsetof(hsm_init_config, login_fail_count) == 32, "login_fail_count at 32");
static_assert(offsetof(hsm_init_config, group_id) == 64, "group_id at 64");
static_assert(offsetof(hsm_init_config, label) == 96, "label at 96");
static_assert(offsetof(hsm_init_config, kek_method) == 148, "kek_method at 148");
static_assert(offsetof(hsm_init_config, cert_auth) == 152, "cert_auth at 152");
static_assert(offsetof(hsm_init_config, node_id) == 156, "node_id at 156");
static_assert(offsetof(hsm_init_config, mfk) == 164, "mfk at 164");
#endif

#endif /* VORLIN_ADMIN_H */
