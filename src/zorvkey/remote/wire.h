// JSON forms of the platform's wire records: members written in their
// record order; read with names matched without regard to case, unknown
// members ignored and absent ones left at zero.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "zorvkey/remote/types.h"

namespace zorv::remote {

json::OrderedJson EncodeWire(const ListCredentialsRequest& r);
json::OrderedJson EncodeWire(const GetCertificateInfoRequest& r);
json::OrderedJson EncodeWire(const AuthorizeRequest& r);
json::OrderedJson EncodeWire(const ExtendTransactionRequest& r);
json::OrderedJson EncodeWire(const SignHashRequest& r);

// A member of the wrong type fails the decoding; the other members are
// still filled. null reads as absent.
Status DecodeWire(const json::Json& v, ListCredentialIDsResponse* out);
Status DecodeWire(const json::Json& v, GetCertificateInfoResponse* out);
Status DecodeWire(const json::Json& v, AuthorizeResponse* out);
Status DecodeWire(const json::Json& v, SignHashResponse* out);
Status DecodeWire(const json::Json& v, platformConfigListResponse* out);
// Any JSON value, unread.
Status DecodeWire(const json::Json& v, json::Json* out);

}  // namespace zorv::remote
