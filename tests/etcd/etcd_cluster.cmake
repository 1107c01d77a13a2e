# qxns_etcd_cluster: EtcdCluster (etcd_cluster.h), a three-member etcd cluster on loopback ports
# of its own, which the etcd tests and the cluster benchmark start. Included from both folders;
# the first defines it, so that either builds without the other.
if(NOT TARGET qxns_etcd_cluster)
  add_library(qxns_etcd_cluster STATIC ${CMAKE_CURRENT_LIST_DIR}/etcd_cluster.cpp)
  target_include_directories(qxns_etcd_cluster PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
