#!/usr/bin/env python3
"""The lists of chat commands written by hand, against the command table.

    command_lists_test.py [SOURCE_ROOT]

The command words and who may use them are read from the rows of
src/commands/CommandTable.cpp. Every word must appear in the README's table of
commands, in the guide's table of commands (docs/使用说明.md, section 4) and in
the simulator console's help (hostsim/ScenarioRunner.cpp); every master-only
word in each of the guide's lists of master commands (the lines that begin a
list with "监控、"), and no word that anyone may use there. Prints FAIL: lines
and exits 1 when a list has fallen behind the table.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')


def read(path):
    with open(os.path.join(root, path), encoding='utf-8') as f:
        return f.read()


rows = re.findall(r'\{"([^"]+)",\s*Match::(\w+),\s*Who::(\w+),', read('src/commands/CommandTable.cpp'))
if len(rows) < 10:
    sys.exit('FAIL: read only %d rows of the command table: has its form changed?' % len(rows))
master = sorted({word for word, _, who in rows if who == 'Master'}, key=len, reverse=True)
anyone = sorted({word for word, _, who in rows if who == 'Anyone'}, key=len, reverse=True)
failures = []


def table_words(markdown, heading):
    """The command words in the first column of the table under the heading."""
    section = markdown.split(heading, 1)[1]
    cells = []
    for line in section.split('\n')[1:]:
        if line.startswith('#'):
            break
        if line.startswith('|') and not re.match(r'\|\s*:?-', line):
            cells.append(line.split('|')[1])
    return ' '.join(cells)


def words_in(text):
    """The command words that start a backticked item of the text, longest first."""
    found = set()
    for item in re.findall(r'`([^`]+)`', text):
        for word in master + anyone:
            if item.startswith(word):
                found.add(word)
                break
    return found


for where, text in (('README.md, the table of commands', table_words(read('README.md'), '## Commands')),
                    ('docs/使用说明.md, section 4', table_words(read('docs/使用说明.md'), '## 4. 指令一览'))):
    missing = [word for word in master + anyone if word not in words_in(text)]
    if missing:
        failures.append('%s lacks %s' % (where, '、'.join(missing)))

runner = read('hostsim/ScenarioRunner.cpp')
help_text = runner[runner.index('void PrintHelp('):]
help_list = re.search(r'插件的聊天指令：(.*?)。', ''.join(re.findall(r'"((?:[^"\\]|\\.)*)"', help_text)))
if not help_list:
    failures.append('the console help no longer lists the chat commands (hostsim/ScenarioRunner.cpp)')
else:
    items = [re.sub(r'[\s<\[（].*', '', item) for item in re.split(r'、', help_list.group(1).replace('\\n', ''))]
    missing = [word for word in master + anyone if word not in items]
    if missing:
        failures.append('the console help (hostsim/ScenarioRunner.cpp) lacks %s' % '、'.join(missing))

lists = 0
for number, line in enumerate(read('docs/使用说明.md').split('\n'), 1):
    for found in re.finditer(r'(?<![\w“])监控、[^\s。，]+', line):
        lists += 1
        items = found.group(0).split('、')
        missing = [word for word in master if word not in items]
        extra = [item for item in items if item not in master]
        if missing or extra:
            failures.append('docs/使用说明.md:%d: the master commands %s%s' % (
                number, ('lack ' + '、'.join(missing)) if missing else '', (' hold ' + '、'.join(extra)) if extra else ''))
if lists < 3:
    failures.append('docs/使用说明.md holds %d lists of the master commands, not the 3 of sections 3, 4 and 6' % lists)

for failure in failures:
    print('FAIL: ' + failure)
if failures:
    sys.exit(1)
print('command lists: %d master and %d open command words in every list' % (len(master), len(anyone)))
