// Objects on S3 and stores that speak its API: where s3://BUCKET/KEY is
// asked for, and each request signed with Signature Version 4 from the
// credentials the AWS CLI would find (its environment variables, then its
// profile files), or sent unsigned where there are none, as a public
// bucket takes it. The signature is HMAC-SHA256 by OpenSSL, the same on
// every platform: libcurl's own signer leaves out the payload hash S3
// requires before 7.86, and older libcurls have none.
#include "sources/s3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

namespace {

// The SHA-256 of nothing: a GET's payload.
const char emptyPayloadHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string environment(const char *name)
{
  const char *value = getenv(name);
  return value ? value : "";
}

// A profile's settings in an INI file of the AWS CLI's, by key; section
// is the bracketed name it has there.
std::map<std::string, std::string> profileIn(const std::string &path, const std::string &section)
{
  std::map<std::string, std::string> settings;
  std::ifstream file(path);
  bool inSection = false;
  auto trimmed = [](std::string text) {
    size_t first = text.find_first_not_of(" \t\r"), last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  };
  for (std::string line; std::getline(file, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';')
      continue;
    if (line[0] == '[') {
      inSection = trimmed(line.substr(1, line.find(']') - 1)) == section;
      continue;
    }
    size_t equals = line.find('=');
    if (inSection && equals != std::string::npos)
      settings[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
  }
  return settings;
}

// Every byte but the unreserved ones escaped, '/' kept where keepSlash:
// as S3 takes a key in a path, and as its signature takes it.
std::string uriEncoded(const std::string &text, bool keepSlash)
{
  std::string encoded;
  for (unsigned char c : text) {
    if (isalnum(c) || strchr("-_.~", c) || (keepSlash && c == '/')) {
      encoded += char(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      encoded += escaped;
    }
  }
  return encoded;
}

std::string hex(const unsigned char *bytes, size_t size)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string sha256Hex(const std::string &text)
{
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
  return hex(digest, sizeof digest);
}

std::string hmac(const std::string &key, const std::string &text)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest, &size);
  return std::string(reinterpret_cast<char *>(digest), size);
}

}  // namespace

bool s3Location(const std::string &location, std::string &url, S3Access &access, std::string &why)
{
  size_t slash = location.find('/', 5);
  std::string bucket =
      location.substr(5, slash == std::string::npos ? std::string::npos : slash - 5);
  std::string key = slash == std::string::npos ? "" : location.substr(slash + 1);
  if (bucket.empty() || key.empty()) {
    why = "an S3 location is s3://BUCKET/KEY";
    return false;
  }
  std::string home = environment("HOME");
  std::string profile = environment("AWS_PROFILE");
  profile = profile.empty() ? "default" : profile;
  std::string credentialsFile = environment("AWS_SHARED_CREDENTIALS_FILE");
  std::string configFile = environment("AWS_CONFIG_FILE");
  auto credentials =
      profileIn(credentialsFile.empty() ? home + "/.aws/credentials" : credentialsFile, profile);
  auto config = profileIn(configFile.empty() ? home + "/.aws/config" : configFile,
                          profile == "default" ? profile : "profile " + profile);
  access.accessKey = environment("AWS_ACCESS_KEY_ID");
  access.secretKey = environment("AWS_SECRET_ACCESS_KEY");
  access.sessionToken = environment("AWS_SESSION_TOKEN");
  if (access.accessKey.empty() || access.secretKey.empty()) {
    // A profile's keys: its credentials file's, else its config file's.
    auto &holder = credentials.count("aws_access_key_id") ? credentials : config;
    access.accessKey = holder["aws_access_key_id"];
    access.secretKey = holder["aws_secret_access_key"];
    access.sessionToken = holder["aws_session_token"];
  }
  access.region = environment("AWS_REGION");
  if (access.region.empty())
    access.region = environment("AWS_DEFAULT_REGION");
  if (access.region.empty())
    access.region = config["region"];
  if (access.region.empty())
    access.region = "us-east-1";
  std::string endpoint = environment("AWS_ENDPOINT_URL_S3");
  if (endpoint.empty())
    endpoint = environment("AWS_ENDPOINT_URL");
  std::string path = "/" + uriEncoded(key, true);
  if (!endpoint.empty()) {
    // A store of another's: its buckets by path.
    while (!endpoint.empty() && endpoint.back() == '/')
      endpoint.pop_back();
    path = "/" + uriEncoded(bucket, false) + path;
  } else if (bucket.find('.') == std::string::npos) {
    endpoint = "https://" + bucket + ".s3." + access.region + ".amazonaws.com";
  } else {
    // A bucket named with dots is not a host name that its certificate covers.
    endpoint = "https://s3." + access.region + ".amazonaws.com";
    path = "/" + uriEncoded(bucket, false) + path;
  }
  size_t hostAt = endpoint.find("://");
  if (hostAt == std::string::npos) {
    why = "AWS_ENDPOINT_URL is not a URL: " + endpoint;
    return false;
  }
  access.host = endpoint.substr(hostAt + 3);
  access.host = access.host.substr(0, access.host.find('/'));
  access.path = path;
  url = endpoint.substr(0, hostAt + 3) + access.host + path;
  return true;
}

bool s3ListLocation(const std::string &location, const std::string &continuation, std::string &url,
                    S3Access &access, std::string &why)
{
  size_t slash = location.find('/', 5);
  std::string bucket = location.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : location.substr(slash + 1);
  // The bucket's own URL and access, then its listing's query.
  if (!s3Location(bucket + "/-", url, access, why))
    return false;
  // The bucket itself: "/" on its own host, "/BUCKET" by path.
  url.resize(url.size() - 2);
  access.path.resize(access.path.size() - 2);
  if (access.path.empty()) {
    access.path = "/";
    url += "/";
  }
  access.query =
      (continuation.empty() ? "" : "continuation-token=" + uriEncoded(continuation, false) + "&") +
      "delimiter=%2F&list-type=2&prefix=" + uriEncoded(prefix, false);
  url += "?" + access.query;
  return true;
}

std::vector<std::string> s3ListedKeys(const std::string &answer, const std::string &prefix,
                                      std::string &continuation)
{
  auto unescaped = [](std::string text) {
    const std::pair<const char *, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    for (const auto &entity : entities)
      for (size_t at; (at = text.find(entity.first)) != std::string::npos;)
        text.replace(at, strlen(entity.first), 1, entity.second);
    return text;
  };
  auto element = [&](const char *name, size_t from, size_t &end) {
    std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
    size_t at = answer.find(open, from);
    end = at == std::string::npos ? std::string::npos : answer.find(close, at);
    return end == std::string::npos
               ? std::string()
               : unescaped(answer.substr(at + open.size(), end - at - open.size()));
  };
  std::vector<std::string> keys;
  size_t end = 0;
  for (std::string key; !(key = element("Key", end, end)).empty();)
    if (key.compare(0, prefix.size(), prefix) == 0)
      keys.push_back(key.substr(prefix.size()));
  continuation =
      element("IsTruncated", 0, end) == "true" ? element("NextContinuationToken", 0, end) : "";
  return keys;
}

curl_slist *signS3Request(const S3Access &access, curl_slist *headers)
{
  auto add = [&headers](const std::string &header) {
    headers = curl_slist_append(headers, header.c_str());
  };
  add("Host: " + access.host);
  add(std::string("x-amz-content-sha256: ") + emptyPayloadHash);
  if (access.accessKey.empty())
    return headers;  // unsigned: a public bucket's reader
  time_t now = time(nullptr);
  tm utc;
  gmtime_r(&now, &utc);
  char amzDate[17], day[9];
  strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &utc);
  strftime(day, sizeof day, "%Y%m%d", &utc);
  add(std::string("x-amz-date: ") + amzDate);
  std::string canonicalHeaders = "host:" + access.host +
                                 "\nx-amz-content-sha256:" + emptyPayloadHash +
                                 "\nx-amz-date:" + amzDate + "\n";
  std::string signedHeaders = "host;x-amz-content-sha256;x-amz-date";
  if (!access.sessionToken.empty()) {
    add("x-amz-security-token: " + access.sessionToken);
    canonicalHeaders += "x-amz-security-token:" + access.sessionToken + "\n";
    signedHeaders += ";x-amz-security-token";
  }
  std::string canonicalRequest = "GET\n" + access.path + "\n" + access.query + "\n" +
                                 canonicalHeaders + "\n" + signedHeaders + "\n" + emptyPayloadHash;
  std::string scope = std::string(day) + "/" + access.region + "/s3/aws4_request";
  std::string toSign = std::string("AWS4-HMAC-SHA256\n") + amzDate + "\n" + scope + "\n" +
                       sha256Hex(canonicalRequest);
  std::string key =
      hmac(hmac(hmac(hmac("AWS4" + access.secretKey, day), access.region), "s3"), "aws4_request");
  std::string signature = hmac(key, toSign);
  add("Authorization: AWS4-HMAC-SHA256 Credential=" + access.accessKey + "/" + scope +
      ", SignedHeaders=" + signedHeaders + ", Signature=" +
      hex(reinterpret_cast<const unsigned char *>(signature.data()), signature.size()));
  return headers;
}
