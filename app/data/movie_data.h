#pragma once
// The catalogue data layer's records that pages and the document reader share.
// The layer's operations come with the layer itself.
#include <cstdint>

struct movie_data_request;
struct movie_data_movie_episode_info;

// What a page's result callback receives.
struct movie_data_callback_param {
  int32_t status;
  uint32_t iid;  // internal id of the page's widget
  void* page;    // the page's own record, handed back untouched
  void* result;  // the record of the request type
  movie_data_movie_episode_info* episode;  // episode-detail requests only
  movie_data_request* request;             // the layer's copy of the request
};

typedef int (*movie_data_result_callback)(movie_data_callback_param* param);
