// Objects on S3 (s3://BUCKET/KEY): where each is asked for, and how each
// request is signed.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

// Who asks for an object and where: a request's host and path, the region,
// and the keys it is signed with (none: unsigned).
struct S3Access {
  std::string host, path, region;
  std::string query;  // canonical: its parameters in order, each escaped
  std::string accessKey, secretKey, sessionToken;
};

// The HTTP(S) URL of s3://BUCKET/KEY at location, and the access to it:
// AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL (buckets by path), else AWS's
// own; credentials from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, else
// AWS_PROFILE's in ~/.aws/credentials and ~/.aws/config; the region from
// AWS_REGION, AWS_DEFAULT_REGION or the profile. False with why where the
// location is not one.
bool s3Location(const std::string &location, std::string &url, S3Access &access, std::string &why);

// The URL and access that list the keys under the prefix of the S3
// location (s3://BUCKET/PREFIX/), a page after the continuation given.
bool s3ListLocation(const std::string &location, const std::string &continuation, std::string &url,
                    S3Access &access, std::string &why);

// The keys that a ListObjectsV2 answer names, after the prefix, and the
// continuation for the next page ("" after the last).
std::vector<std::string> s3ListedKeys(const std::string &answer, const std::string &prefix,
                                      std::string &continuation);

// Adds a GET's Host, payload hash and, where access has keys, Signature
// Version 4 headers, made now, to headers; returns the list.
curl_slist *signS3Request(const S3Access &access, curl_slist *headers);
