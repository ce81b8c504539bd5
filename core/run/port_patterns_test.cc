#include "core/run/port_patterns.h"

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace quillon::run {
namespace {

struct Case {
  const char* name;
  std::string text;
  PortSet want;
};

std::string Show(const PortSet& ports) {
  std::string out = "{";
  for (int p : ports) out += std::to_string(p) + " ";
  return out + "}";
}

TEST(PortPatternsTest, ExtractPorts) {
  const Case cases[] = {
      {"assignment", "port=5000", {5000}},
      {"upper with blanks", "PORT = 8080", {8080}},
      {"mixed case", "Port=3000", {3000}},
      {"keyword argument", "app.run(port=3000)", {3000}},
      {"name ending in port", "FLASK_RUN_PORT=5000\nDB_PORT=9000", {5000, 9000}},
      {"attribute", "server.port=8080", {8080}},
      {"lowest", "port=10", {10}},
      {"highest", "port=65535", {65535}},
      {"one digit", "port=9", {}},
      {"padded one digit", "port=00009", {}},
      {"above range", "port=65536", {}},
      {"leading zero", "port=08080", {8080}},
      {"six digits, first five fit", "port=123456", {12345}},
      {"six digits, first five too big", "port=999999", {}},
      {"option with equals", "--port=3000", {3000}},
      {"line break counts as blank", "port\n=\n4000", {4000}},
      {"host at start", "0.0.0.0:8000/path", {8000}},
      {"localhost after blank", "open localhost:3000", {3000}},
      {"loopback after quote", "'127.0.0.1:5001'", {5001}},
      {"host in url", "http://localhost:3000 http://0.0.0.0:8000", {}},
      {"host after dot", "api.localhost:3000", {}},
      {"other host name", "HOST:5000", {}},
      {"dotted quad after letter", "x1.2.3.4:8000", {}},
      {"listen number", "app.listen(3000)", {3000}},
      {"listen object", "server.listen({ host: '0.0.0.0', port: 8000 })", {8000}},
      {"listen name", "app.listen(PORT)", {}},
      {"listen object without port", "x.listen({ host: 'h' }) port: 1234", {}},
      {"listen with blanks", ".listen  (\n 4242", {4242}},
      {"quoted key with comma", "('port', 3000)", {3000}},
      {"double quoted key in list", "[\"port\", 3001]", {3001}},
      {"dict entry with colon", "{'port': 8000}", {}},
      {"json member", "\"port\": 8000", {}},
      {"yaml line", "port: 8080", {}},
      {"bare object", "{ port: 3000 }", {3000}},
      {"nested bare object", "devServer: { port: 8080 }", {8080}},
      {"object with more members", "{ port: 3000, host: 'x' }", {}},
      {"bare object six digits", "{ port: 123456 }", {}},
      {"socket bind", "socket.bind(('0.0.0.0', 9000))", {}},
      {"dockerfile expose", "EXPOSE 8080", {}},
      {"compose mapping", "3000:3000", {}},
      {"env fallback", "const PORT = process.env.PORT || 3000", {}},
      {"command option", "vite --port 5000", {}},
      {"localhost in parentheses", "(localhost:3001)", {3001}},
      {"short option without blank", "-p3000", {}},
      {"several", "port=1000 localhost:2000 .listen(3000)", {1000, 2000, 3000}},
      {"several lines, some empty",
       "port=1\nport=\n2000 localhost:3000 .listen(4000)",
       {2000, 3000, 4000}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractPorts(c.text), c.want)
        << "case: " << c.name << " got " << Show(ExtractPorts(c.text));
  }
}

TEST(PortPatternsTest, ExtractPortOptions) {
  const Case cases[] = {
      {"long option", "vite --port 5000", {5000}},
      {"short option", "serve -p 80", {80}},
      {"several blanks", "x --port   3000 -p\t4000", {3000, 4000}},
      {"no blank", "-p3000", {}},
      {"equals", "--port=3000", {}},
      {"one digit", "-p 5", {}},
      {"six digits", "-p 123456", {12345}},
      {"any blanks", "-p\t\n 3000", {3000}},
      {"lowest", "-p 10", {10}},
      {"highest", "-p 65535", {65535}},
      {"above range", "-p 65536", {}},
      {"five digits above range", "-p 99999", {}},
      {"six digits, first five too big", "-p 700000", {}},
      {"leading zero", "-p 08080", {8080}},
      {"padded one digit", "-p 00009", {}},
      {"repeated", "--port 80 -p 3000 --port 80", {80, 3000}},
      {"inside a word", "x--port 4000", {4000}},
      {"longer option name", "--portal 4000", {}},
      {"option without a value", "--port -p 4000", {4000}},
      {"upper case", "-P 4000", {}},
      {"digits then a letter", "-p 40a", {40}},
      {"digits of another script", "-p ٣٠٠٠", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractPortOptions(c.text), c.want) << "case: " << c.name;
  }
}

TEST(PortPatternsTest, ManyListenCallsStayLinear) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += ".listen({ a";
  text += " port: 7000 }";
  EXPECT_EQ(ExtractPorts(text), PortSet({7000}));
}

TEST(PortPatternsTest, DropInvalidUtf8) {
  EXPECT_EQ(DropInvalidUtf8("po\xFFrt=80"), "port=80");
  EXPECT_EQ(DropInvalidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(DropInvalidUtf8("a\xE4\xB8"
                            "b"),
            "ab");
  EXPECT_EQ(DropInvalidUtf8("\xED\xA0\x80x"), "x");
}

TEST(PortPatternsTest, ScanReadsListedFilesOnly) {
  test::ScratchDir dir;
  dir.Write(".env", "PORT=3000\n");
  dir.Write("vite.config.ts", "export default { server: { port: 8080 } }\n");
  dir.Write("notes.txt", "port=1111\n");
  dir.MakeDir("sub");
  dir.Write("sub/.env", "PORT=2222\n");
  dir.Write("config.py",
            "PORT = 50\xFF"
            "00\n");  // undecodable byte dropped
  dir.Write("package.json", "{\"scripts\": {}}");
  const ProjectPortScan scan = ScanProjectConfigFiles(dir.path());
  EXPECT_EQ(scan.ports, PortSet({3000, 5000, 8080}));
  ASSERT_TRUE(scan.package_json.has_value());
  EXPECT_EQ(*scan.package_json, "{\"scripts\": {}}");
}

TEST(PortPatternsTest, ScanSkipsFoldersAndMissingBase) {
  test::ScratchDir dir;
  dir.MakeDir(".env");
  dir.MakeDir("package.json");
  const ProjectPortScan scan = ScanProjectConfigFiles(dir.path());
  EXPECT_TRUE(scan.ports.empty());
  EXPECT_FALSE(scan.package_json.has_value());
  EXPECT_TRUE(ScanProjectConfigFiles(dir.Sub("missing")).ports.empty());
}

TEST(PortPatternsTest, ScanFollowsSymlinkToFile) {
  test::ScratchDir dir;
  dir.Write("real.env", "PORT=4500\n");
  dir.Link(dir.Sub("real.env"), ".env");
  EXPECT_EQ(ScanProjectConfigFiles(dir.path()).ports, PortSet({4500}));
}

}  // namespace
}  // namespace quillon::run
