#include "core/notebook/cell_magic.h"

#include <gtest/gtest.h>

namespace quillon::notebook {
namespace {

TEST(PythonStrLiteralTest, MatchesTheInterpretersRepr) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tline\ncr\r", "'tab\\tline\\ncr\\r'"},
      {"bell\x07 del\x7f", "'bell\\x07 del\\x7f'"},
      {"名字 é", "'名字 é'"},
      {"nbsp\xc2\xa0", "'nbsp\\xa0'"},
      {"ls\xe2\x80\xa8", "'ls\\u2028'"},
      {"bad\xff", "'bad\xef\xbf\xbd'"},
      {"\"\"\"", "'\"\"\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(PythonStrLiteral(c.text), c.want) << c.text;
}

TEST(PreprocessMagicTest, WriteFileWritesTheRestOfTheCell) {
  EXPECT_EQ(PreprocessMagic("  %%writefile  out/a.txt \nline 1\nit's\n"),
            "import pathlib, os\n"
            "_path = pathlib.Path('out/a.txt')\n"
            "_path.parent.mkdir(parents=True, exist_ok=True)\n"
            "_path.write_text(\"line 1\\nit's\\n\", encoding=\"utf-8\")\n"
            "print(f\"Wrote {_path} ({_path.stat().st_size} bytes)\")");
}

TEST(PreprocessMagicTest, WriteFileWithoutNameGivesTheUsage) {
  for (const char* cell : {"%%writefile", "%%writefile   \nbody"}) {
    EXPECT_EQ(PreprocessMagic(cell),
              "print(\"%%writefile requires a filename: %%writefile path/to/file\")");
  }
}

TEST(PreprocessMagicTest, BashBodyIsALiteralSoQuotesAndBackslashesSurvive) {
  EXPECT_EQ(PreprocessMagic("%%bash\necho 'a\\nb'\necho \"\"\"x\"\"\"\n!ls"),
            "import subprocess, textwrap\n"
            "_script = textwrap.dedent('echo \\'a\\\\nb\\'\\necho \"\"\"x\"\"\"\\n!ls').strip()\n"
            "subprocess.run(_script, shell=True, executable=\"/bin/bash\")");
}

TEST(PreprocessMagicTest, BashWithArgumentsIsNoMagic) {
  EXPECT_EQ(PreprocessMagic("%%bash -e\necho hi"), "%%bash -e\necho hi");
}

TEST(PreprocessMagicTest, ShellEscapes) {
  const struct {
    const char* cell;
    const char* want;
  } cases[] = {
      {"", ""},
      {"print(1)\nx = 2", "print(1)\nx = 2"},
      {"!ls {folder}", "import subprocess; subprocess.run(f'ls {folder}', shell=True)"},
      {"for i in x:\n    !echo {i}",
       "for i in x:\n    import subprocess; subprocess.run(f'echo {i}', shell=True)"},
      {"a\n!   \nb", "a\nb"},
      {"!\nb", "b"},
      {"!echo it's", "import subprocess; subprocess.run(f\"echo it's\", shell=True)"},
      {"x = 1 # !not\n", "x = 1 # !not\n"},
      {"line\r\n!pwd\r", "line\r\nimport subprocess; subprocess.run(f'pwd', shell=True)"},
      {"print(1)\n%%bash\necho", "print(1)\n%%bash\necho"},
  };
  for (const auto& c : cases) EXPECT_EQ(PreprocessMagic(c.cell), c.want) << c.cell;
}

}  // namespace
}  // namespace quillon::notebook
