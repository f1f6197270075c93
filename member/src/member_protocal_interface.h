#pragma once
// The protocol layer's face towards the account client layer: init, login,
// ping, logout and the error texts; and the reports it makes back, which the
// account client layer defines. Everything on the UI thread.
#include <cstdint>

#include "member/src/member_impl.h"

struct member_session;
struct member_ping_reply;

int member_protocal_interface_init(const char* directory, uint32_t directory_length);
// Copies the record (its digest is wiped when the login ends) and sends the
// login; 0 when it went out, else the sender's failure and nothing is kept.
int member_protocal_interface_login(const member_login_record* record);
int member_protocal_interface_ping(const member_session_key* key);
int member_protocal_interface_logout(const member_session_key* key);
// The display text of a code.
const char* member_protocal_interface_error_info(int code);

// Ends the login under way: wipes the password digest, then reports.
void member_protocal_interface_login_resp_impl(int result, const member_session* session);

// Reports to the account client layer.
void member_protocal_interface_login_resp(int result, const member_session* session);
void member_protocal_interface_ping_resp(int result, const member_ping_reply* reply);
void member_protocal_interface_query_icon_resp(int result, const member_session* session);
void member_protocal_interface_logout_resp();
void member_protocal_interface_refresh_resp();
