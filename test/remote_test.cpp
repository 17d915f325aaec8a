// Recordings read from a web server: Debian's nginx on 127.0.0.1, over
// HTTP and HTTPS (with a CA the test makes), and a proxy of the test's own
// in front of it that puts in faults. Each recording lists as the same file
// on disk; each fault is survived, or ends the listing in words.
#include "tool_runner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>

namespace {

// A process the test starts and ends, whatever the test's outcome.
// Its stdin is a pipe that the test holds open: a proxy ends when it
// closes, even where the test itself dies.
struct Started {
  pid_t pid = -1;
  int out = -1;  // its stdout
  int in = -1;   // its stdin
  ~Started()
  {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
      close(out);
    if (in >= 0)
      close(in);
  }
};

void start(Started &process, const std::vector<std::string> &argv)
{
  int pipeEnds[2], inEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(inEnds, O_CLOEXEC), 0);
  process.pid = fork();
  ASSERT_GE(process.pid, 0);
  if (process.pid == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    dup2(inEnds[0], STDIN_FILENO);
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDERR_FILENO);
    std::vector<char *> pointers;
    for (const std::string &arg : argv)
      pointers.push_back(const_cast<char *>(arg.c_str()));
    pointers.push_back(nullptr);
    execvp(pointers[0], pointers.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  close(inEnds[0]);
  process.out = pipeEnds[0];
  process.in = inEnds[1];
}

// A port that nothing listens on now.
int freePort()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// nginx serving root over HTTP and HTTPS, its certificate signed by a CA
// of the test's own (caFile); /forbidden answers 403.
struct WebServer {
  Started nginx;
  int httpPort = 0, httpsPort = 0;
  std::string caFile;
  std::string http(const std::string &path) const
  {
    return "http://127.0.0.1:" + std::to_string(httpPort) + "/" + path;
  }
  std::string https(const std::string &path) const
  {
    return "https://127.0.0.1:" + std::to_string(httpsPort) + "/" + path;
  }
};

void makeCertificates(const TempDir &dir)
{
  std::string at = "cd '" + dir.path("") + "' && ";
  writeFile(dir.path("san.cnf"), "subjectAltName=IP:127.0.0.1\n");
  ASSERT_EQ(system((at + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                         "-days 2 -subj /CN=tarnwick-test-ca >/dev/null 2>&1 && "
                         "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                         "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
                         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                         "-CAcreateserial -out server.pem -days 2 -extfile san.cnf >/dev/null 2>&1")
                       .c_str()),
            0);
}

void startWebServer(WebServer &server, const TempDir &dir, const std::string &root)
{
  makeCertificates(dir);
  server.caFile = dir.path("ca.pem");
  mkdir(dir.path("nginx").c_str(), 0700);
  // A port taken by another between the choice and nginx's bind: another.
  for (int tries = 0; tries < 5; ++tries) {
    server.httpPort = freePort();
    server.httpsPort = freePort();
    std::string temp = dir.path("nginx");
    std::ofstream(dir.path("nginx.conf"))
        << "daemon off; master_process off; pid " << temp << "/pid; error_log " << temp
        << "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << temp << "; proxy_temp_path " << temp
        << "; fastcgi_temp_path " << temp << "; uwsgi_temp_path " << temp << "; scgi_temp_path "
        << temp << ";\n  server {\n    listen 127.0.0.1:" << server.httpPort
        << ";\n    listen 127.0.0.1:" << server.httpsPort << " ssl http2;\n    ssl_certificate "
        << dir.path("server.pem") << "; ssl_certificate_key " << dir.path("server.key")
        << ";\n    root " << root << ";\n    location /forbidden { return 403; }\n  }\n}\n";
    // Debian puts it in /usr/sbin, which a user's PATH may leave out.
    std::string nginx = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    start(server.nginx, {nginx, "-c", dir.path("nginx.conf"), "-p", temp});
    for (int waited = 0; waited < patienceMs / 10; ++waited) {
      if (accepts(server.httpPort) && accepts(server.httpsPort))
        return;
      if (waitpid(server.nginx.pid, nullptr, WNOHANG) == server.nginx.pid)
        break;
      usleep(10000);
    }
    server.nginx.pid = -1;
  }
  FAIL() << "nginx does not start: " << readFile(dir.path("nginx/error.log"));
}

// Starts a script that prints the port it listens on: that port (0 where
// it ends first).
int startListening(Started &process, const std::vector<std::string> &argv)
{
  std::vector<std::string> withModules{"env", "NODE_PATH=" + sourceDir + "/convert/node_modules"};
  withModules.insert(withModules.end(), argv.begin(), argv.end());
  start(process, withModules);
  std::string line;
  char c;
  while (read(process.out, &c, 1) == 1 && c != '\n')
    line += c;
  return atoi(line.c_str());
}

// The fault proxy in front of port, in mode; its port.
int startProxy(Started &proxy, int port, const std::string &countFile,
               const std::vector<std::string> &mode)
{
  std::vector<std::string> argv{"node", sourceDir + "/test/fault_proxy.js", std::to_string(port),
                                countFile};
  argv.insert(argv.end(), mode.begin(), mode.end());
  return startListening(proxy, argv);
}

ToolRun runWithCa(const WebServer &server, const std::string &url)
{
  std::string ca = server.caFile;
  return runTarnwick({url}, [ca] { setenv("CURL_CA_BUNDLE", ca.c_str(), 1); });
}

// The run from the server is the run from disk, the URL where the path was.
void expectAsOnDisk(const ToolRun &remote, const ToolRun &local, const std::string &url,
                    const std::string &path)
{
  auto withUrl = [&](std::string text) {
    for (size_t at = 0; (at = text.find(path, at)) != std::string::npos; at += url.size())
      text.replace(at, path.size(), url);
    return text;
  };
  EXPECT_EQ(remote.status, local.status) << url << ": " << remote.err;
  EXPECT_TRUE(remote.out == withUrl(local.out)) << url;
  EXPECT_EQ(remote.err, withUrl(local.err)) << url;
}

// The recordings every row serves: the corpus where it stands, a bag of
// many chunks, its MCAP conversion and its ROS 2 ones.
struct Served {
  TempDir dir;
  std::string root;
  std::vector<std::string> recordings;  // relative to root
};

void serveRecordings(Served &served, bool conversions)
{
  served.root = served.dir.path("www");
  mkdir(served.root.c_str(), 0755);
  ASSERT_EQ(symlink((sourceDir + "/../shared/corpus").c_str(), (served.root + "/corpus").c_str()),
            0);
  for (const std::string &bag : corpusBags())
    served.recordings.push_back("corpus/" + bag.substr(bag.rfind('/') + 1));
  writeImuBag(served.root + "/imu.bag", rosbag::compression::LZ4, 3000);
  served.recordings.push_back("imu.bag");
  writeFile(served.root + "/empty.bag", "");
  served.recordings.push_back("empty.bag");
  std::string out;
  if (!conversions)
    return;
  ASSERT_TRUE(runScript("convert/bag-to-mcap.js",
                        {served.root + "/imu.bag", served.root + "/imu.mcap"}, out));
  served.recordings.push_back("imu.mcap");
  for (const char *storage : {"sqlite", "mcap"}) {
    std::string name = std::string("imu-") + storage;
    ASSERT_TRUE(
        runScript("convert/bag-to-ros2.js",
                  {served.root + "/imu.bag", served.root + "/" + name, "--storage", storage}, out));
    served.recordings.push_back(name + "/");
  }
}

TEST(Remote, RecordingsListAsOnDisk)
{
  SKIP_WITHOUT_NODE();
  Served served;
  serveRecordings(served, true);
  TempDir dir;
  WebServer server;
  startWebServer(server, dir, served.root);
  for (const std::string &recording : served.recordings) {
    std::string path = served.root + "/" + recording;
    if (path.back() == '/')
      path.pop_back();
    ToolRun local = runTarnwick({path});
    for (const std::string &url : {server.http(recording), server.https(recording)})
      expectAsOnDisk(runWithCa(server, url), local, url, path);
  }
}

// Each fault: the run's status, what its last line says, and whether its
// listing is the whole one or the lines before.
struct FaultRow {
  std::vector<std::string> mode;
  int status;
  std::string says;
};

TEST(Remote, FaultsSurvivedOrNamed)
{
  SKIP_WITHOUT_NODE();
  Served served;
  serveRecordings(served, false);
  // The same bytes, stored later: only its ETag tells it from the first.
  writeFile(served.root + "/other.bag", readFile(served.root + "/imu.bag"));
  timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (served.root + "/other.bag").c_str(), later, 0), 0);
  TempDir dir;
  WebServer server;
  startWebServer(server, dir, served.root);
  std::string bag = served.root + "/imu.bag";
  ToolRun local = runTarnwick({bag});
  ASSERT_EQ(local.status, 0);
  // The faults mid-listing come three quarters of the way through the
  // requests that a listing without faults makes (the pass row, first).
  std::string lateRequest = "0";
  const FaultRow rows[] = {
      {{"pass"}, 0, ""},
      {{"delay", "20"}, 0, ""},
      {{"reset"}, 0, ""},
      {{"busy"}, 0, ""},
      {{"ignore-range"}, 254, "the server ignores range requests: not read"},
      {{"replace", "/other.bag", "late"}, 253, "changed while it was being listed"},
      {{"busy-after", "late"}, 253, "503 Service Unavailable (tried 5 times)"},
  };
  for (FaultRow row : rows) {
    std::replace(row.mode.begin(), row.mode.end(), std::string("late"), lateRequest);
    Started proxy;
    std::string counted = dir.path("faults");
    unlink(counted.c_str());
    int port = startProxy(proxy, server.httpPort, counted, row.mode);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/imu.bag";
    ToolRun remote = runTarnwick({url});
    int faults = 0, requests = 0;
    sscanf(readFile(counted).c_str(), "%d %d", &faults, &requests);
    if (row.mode[0] == "pass")
      lateRequest = std::to_string(requests * 3 / 4);
    if (row.mode[0] != "pass" && row.mode[0] != "delay") {
      EXPECT_GT(faults, 0) << row.mode[0] << ": no fault put in";
    }
    EXPECT_EQ(remote.status, row.status) << row.mode[0] << ": " << remote.err;
    if (row.status == 0) {
      expectAsOnDisk(remote, local, url, bag);
      continue;
    }
    if (row.status == 254) {
      EXPECT_EQ(remote.out, " Bag file open failed, " + url + ", msg = " + row.says + "\n");
      continue;
    }
    EXPECT_NE(remote.err.find(url + ", msg = "), std::string::npos) << remote.err;
    EXPECT_NE(remote.err.find(row.says), std::string::npos) << row.mode[0] << ": " << remote.err;
    EXPECT_EQ(local.out.compare(0, remote.out.size(), remote.out), 0) << row.mode[0];
    EXPECT_LT(remote.out.size(), local.out.size()) << row.mode[0];
  }
}

// What the server refuses gives its code and reason at the open; a URL's
// user information is never shown.
TEST(Remote, RefusedAtTheOpen)
{
  Served served;
  serveRecordings(served, false);
  TempDir dir;
  WebServer server;
  startWebServer(server, dir, served.root);
  // A bag whose header names an encryptor, which the bag library would
  // decrypt from a local file.
  std::string bytes = readFile(served.root + "/imu.bag");
  BagRecord header = bagRecords(bytes, opFileHeader)[0];
  std::string fields =
      bytes.substr(header.headerSizeAt + 4, header.dataSizeAt - header.headerSizeAt - 4);
  std::string field = "encryptor=rosbag/AesCbcEncryptor";
  uint32_t fieldSize = field.size(), fieldsSize = fields.size() + 4 + fieldSize;
  fields += std::string(reinterpret_cast<const char *>(&fieldSize), 4) + field;
  uint32_t padding = header.dataAt + header.dataSize - header.headerSizeAt - 8 - fieldsSize;
  bytes.replace(header.headerSizeAt, header.dataAt + header.dataSize - header.headerSizeAt,
                std::string(reinterpret_cast<const char *>(&fieldsSize), 4) + fields +
                    std::string(reinterpret_cast<const char *>(&padding), 4) +
                    std::string(padding, ' '));
  writeFile(served.root + "/encrypted.bag", bytes);
  const std::pair<std::string, std::string> rows[] = {
      {server.http("encrypted.bag"),
       "the bag is encrypted (rosbag/AesCbcEncryptor), and the bag "
       "library decrypts only a local file: not read"},
      {server.http("missing.bag"), "404 Not Found"},
      {server.http("forbidden/imu.bag"), "403 Forbidden"},
      {server.https("missing.bag"), "404 Not Found"},
  };
  for (const auto &row : rows) {
    ToolRun run = runWithCa(server, row.first);
    EXPECT_EQ(run.status, 254) << row.first;
    EXPECT_EQ(run.out, " Bag file open failed, " + row.first + ", msg = " + row.second + "\n");
  }
  // Without the test's CA, its certificate is not trusted.
  ToolRun untrusted = runTarnwick({server.https("imu.bag")});
  EXPECT_EQ(untrusted.status, 254);
  EXPECT_NE(untrusted.out.find("certificate"), std::string::npos) << untrusted.out;
  std::string secret = "http://reader:hunter2@127.0.0.1:" + std::to_string(server.httpPort);
  ToolRun withUser = runTarnwick({secret + "/imu.bag"});
  EXPECT_EQ(withUser.status, 0);
  ToolRun missing = runTarnwick({secret + "/missing.bag"});
  EXPECT_EQ(missing.out,
            " Bag file open failed, " + server.http("missing.bag") + ", msg = 404 Not Found\n");
}

}  // namespace

// The files of each recording, by the key it has on S3.
std::vector<std::pair<std::string, std::string>> objectsOf(const Served &served)
{
  std::vector<std::pair<std::string, std::string>> objects;
  for (const std::string &recording : served.recordings) {
    std::string path = served.root + "/" + recording;
    if (recording.back() != '/') {
      // s3rver never answers a range of an empty object (S3 answers 416,
      // which the rows on nginx stand for).
      if (!readFile(path).empty())
        objects.emplace_back(recording, path);
      continue;
    }
    DIR *folder = opendir(path.c_str());
    for (dirent *entry; folder && (entry = readdir(folder));)
      if (entry->d_name[0] != '.')
        objects.emplace_back(recording + entry->d_name, path + entry->d_name);
    if (folder)
      closedir(folder);
  }
  return objects;
}

// How a run finds the store and its credentials: the AWS CLI's variables
// alone, in a home of the test's own.
ChildSetup withAws(const std::string &home, int port,
                   const std::vector<std::pair<const char *, std::string>> &variables)
{
  return [home, port, variables] {
    for (const char *name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3",
          "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"})
      unsetenv(name);
    setenv("HOME", home.c_str(), 1);
    setenv("AWS_ENDPOINT_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    for (const auto &variable : variables)
      setenv(variable.first, variable.second.c_str(), 1);
  };
}

TEST(Remote, RecordingsOnS3)
{
  SKIP_WITHOUT_NODE();
  Served served;
  serveRecordings(served, true);
  // A recording that did not end: its files by S3's listing of the prefix.
  std::string out;
  ASSERT_TRUE(runScript(
      "convert/bag-to-ros2.js",
      {served.root + "/imu.bag", served.root + "/imu-split", "--split", "3", "--metadata", "0"},
      out));
  served.recordings.push_back("imu-split/");
  TempDir dir;
  std::vector<std::string> argv{"node",         sourceDir + "/test/s3_server.js",
                                dir.path("s3"), "AKTEST",
                                "secret/key",   "recordings"};
  for (const auto &object : objectsOf(served))
    argv.push_back(object.first + "=" + object.second);
  mkdir(dir.path("s3").c_str(), 0700);
  Started s3;
  int port = startListening(s3, argv);
  ASSERT_GT(port, 0) << "the S3 server does not start";
  std::string home = dir.path("home");
  mkdir(home.c_str(), 0700);
  mkdir((home + "/.aws").c_str(), 0700);
  writeFile(home + "/.aws/credentials",
            "[default]\naws_access_key_id = WRONG\n\n[tester]\naws_access_key_id = AKTEST\n"
            "aws_secret_access_key = secret/key\n");
  writeFile(home + "/.aws/config", "[profile tester]\nregion = eu-north-1\n");
  ChildSetup keys = withAws(home, port,
                            {{"AWS_ACCESS_KEY_ID", "AKTEST"},
                             {"AWS_SECRET_ACCESS_KEY", "secret/key"},
                             {"AWS_REGION", "eu-west-3"}});
  for (const std::string &recording : served.recordings) {
    std::string path = served.root + "/" + recording;
    if (path.back() == '/')
      path.pop_back();
    else if (readFile(path).empty())
      continue;  // not on the store: see objectsOf
    std::string url = "s3://recordings/" + recording;
    expectAsOnDisk(runTarnwick({url}, keys), runTarnwick({path}), url, path);
  }
  // Signed from a profile's files, and unsigned; refused with a wrong
  // secret, and for a key that is not there.
  std::string bag = served.root + "/imu.bag";
  ToolRun local = runTarnwick({bag});
  for (const ChildSetup &setup :
       {withAws(home, port, {{"AWS_PROFILE", "tester"}}), withAws(home + "/none", port, {})})
    expectAsOnDisk(runTarnwick({"s3://recordings/imu.bag"}, setup), local,
                   "s3://recordings/imu.bag", bag);
  struct Refusal {
    std::string key, says;
    ChildSetup setup;
  };
  const Refusal refused[] = {
      {"imu.bag", "403 Forbidden (SignatureDoesNotMatch)",
       withAws(home, port,
               {{"AWS_ACCESS_KEY_ID", "AKTEST"}, {"AWS_SECRET_ACCESS_KEY", "not/the/key"}})},
      {"imu.bag", "403 Forbidden (InvalidAccessKeyId)", withAws(home, port, {})},
      {"missing.bag", "404 Not Found (NoSuchKey)", keys},
  };
  for (const Refusal &row : refused) {
    std::string url = "s3://recordings/" + row.key;
    ToolRun run = runTarnwick({url}, row.setup);
    EXPECT_EQ(run.status, 254) << row.says;
    EXPECT_TRUE(run.out == " Bag file open failed, " + url + ", msg = " + row.says + "\n")
        << row.says << ": " << run.out.substr(0, 200);
  }
}

// A stop signal with requests in flight ends the listing as it ends a
// local one: whole lines, then the signal's status.
TEST(Remote, StopSignalsWithRequestsInFlight)
{
  SKIP_WITHOUT_NODE();
  Served served;
  serveRecordings(served, false);
  TempDir dir;
  WebServer server;
  startWebServer(server, dir, served.root);
  Started proxy;
  int port = startProxy(proxy, server.httpPort, dir.path("faults"), {"delay", "20"});
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/imu.bag";
  const std::pair<int, int> rows[] = {{SIGINT, 255 << 8}, {SIGTERM, SIGTERM}, {SIGHUP, SIGHUP}};
  for (const auto &row : rows) {
    int readEnd;
    pid_t tool = startTarnwick({url}, readEnd);
    char first;
    ASSERT_EQ(read(readEnd, &first, 1), 1);  // listing, with fetches ahead in flight
    kill(tool, row.first);
    std::string out = first + readToEnd(readEnd);
    int status = waitForExit(tool);
    EXPECT_EQ(status & 0xffff, row.second) << strsignal(row.first);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << strsignal(row.first);
  }
}
