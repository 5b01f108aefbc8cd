#!/usr/bin/env python3
"""scripts/notepad_text.py on each Markdown construct the guides use."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts'))
import notepad_text  # noqa: E402

SHIPPED = {'settings-window.png': 'settings-window.png', '../CHANGELOG.md': '更新日志.txt'}


def convert(markdown, columns=78):
    return notepad_text.convert(markdown, SHIPPED.get, columns)


class Blocks(unittest.TestCase):
    def test_cases(self):
        cases = [
            ('heading 1 underlined', '# 使用说明\n', '使用说明\n========\n'),
            ('heading 2 underlined after a blank line', '文字\n\n## 2. 安装\n',
             '文字\n\n\n2. 安装\n-------\n'),
            ('heading 3 marked', '### 3.1 第一次绑定\n', '■ 3.1 第一次绑定\n'),
            ('paragraph lines joined, none between Chinese', '第一行\n第二行 and\nmore\n', '第一行第二行 and more\n'),
            ('bullets', '- 一\n- 二\n', '· 一\n· 二\n'),
            ('numbers aligned', ''.join('%d. x\n' % n for n in range(9, 12)), ' 9. x\n10. x\n11. x\n'.lstrip(' ')
             .replace('9. x', '9.  x', 1)),
            ('fenced code indented', '```\n回复1 收到\n  两格\n```\n', '    回复1 收到\n      两格\n'),
            ('code in a numbered item keeps its item', '1. 发：\n\n   ```\n   #设置主人\n   ```\n\n   然后等。\n',
             '1. 发：\n\n       #设置主人\n\n   然后等。\n'),
            ('quote indented', '> 注意\n', '  注意\n'),
            ('nested bullets', '- 一\n  - 甲\n  - 乙\n- 二\n', '· 一\n   · 甲\n   · 乙\n· 二\n'),
            ('comments for the authors left out', '文字<!-- 待补 -->\n\n<!--\n多行\n-->\n尾\n', '文字\n\n尾\n'),
            ('rule', 'a\n\n---\n\nb\n', 'a\n\n' + '-' * 40 + '\n\nb\n'),
        ]
        for name, markdown, expected in cases:
            with self.subTest(name):
                self.assertEqual(convert(markdown), expected)

    def test_blank_first_code_line_stays(self):
        self.assertEqual(convert('在群里：\n\n```\n\n请发送\n```\n'), '在群里：\n\n\n    请发送\n')


class Inline(unittest.TestCase):
    def test_cases(self):
        cases = [
            ('code quoted, spaces beside Chinese dropped', '把 `Lumaret.dll` 复制', '把“Lumaret.dll”复制'),
            ('space before a Latin neighbour kept', '`#设置主人` + 验证码', '“#设置主人” + 验证码'),
            ('code already in quotes', '发“`监控`”', '发“监控”'),
            ('code with a trailing space shown', '如 `回复1 `、', '如“回复1 ”、'),
            ('bold and escapes', '**注意** a\\*b', '注意 a*b'),
            ('link to a shipped file by its path', '见 [../CHANGELOG.md](../CHANGELOG.md)', '见 更新日志.txt'),
            ('link to a shipped file by words', '见[更新日志](../CHANGELOG.md)', '见更新日志（见 更新日志.txt）'),
            ('link to a file that does not ship', '见 [控制台](console.md)', '见 控制台'),
            ('web link keeps its address', '[项目](https://example.org/x)', '项目（https://example.org/x）'),
            ('anchor link', '见[第 3 节](#3-绑定)', '见第 3 节'),
            ('shipped picture', '![设置窗口](settings-window.png)', '（图：设置窗口，见同一文件夹中的 settings-window.png）'),
            ('picture that does not ship', '![图](other.png)', ''),
        ]
        for name, markdown, expected in cases:
            with self.subTest(name):
                self.assertEqual(convert(markdown).rstrip('\n'), expected)


class Wrapping(unittest.TestCase):
    def test_lines_fit_and_punctuation_stays(self):
        text = '这是一段很长的中文说明，' * 12
        for line in convert(text, 30).splitlines():
            self.assertLessEqual(notepad_text.width(line), 30, line)
            self.assertNotIn(line[0], '，。）」”', line)
        self.assertEqual(''.join(convert(text, 30).splitlines()), text)

    def test_punctuation_rules_hold_at_every_width(self):
        text = '再发“监控”或点“测试”，或者 Windows XP 和 Vista（cmd）、“「Lumaret」验证码：…”。' * 3
        for columns in range(16, 40):
            lines = convert(text, columns).splitlines()
            for line in lines:
                self.assertLessEqual(notepad_text.width(line), columns, (columns, line))
                self.assertNotIn(line[0], notepad_text.NO_LINE_START, (columns, line))
                self.assertNotIn(line[-1], notepad_text.NO_LINE_END, (columns, line))
            self.assertEqual(''.join(lines).replace(' ', ''), text.replace(' ', ''))

    def test_file_names_and_words_do_not_break(self):
        lines = convert('详细用法见 使用说明.txt 里的 description 一节，' * 4, 20).splitlines()
        self.assertTrue(any('使用说明.txt' in line for line in lines))
        self.assertTrue(all('descr' not in line or 'description' in line for line in lines))

    def test_list_items_hang(self):
        lines = convert('- ' + '很长的条目' * 10, 30).splitlines()
        self.assertTrue(lines[0].startswith('· '))
        self.assertTrue(all(line.startswith('   ') for line in lines[1:]))


class Tables(unittest.TestCase):
    def test_rows_become_list_items_of_header_and_value(self):
        # No columns lined up with spaces: they hold only in some fonts.
        text = convert('| 指令 | 谁能用 |\n|---|---|\n| `监控` | 仅主人 |\n| `回复<ID> <文本>` | 仅主人 |\n')
        self.assertEqual(text, '· 指令：监控\n  谁能用：仅主人\n\n· 指令：回复<ID> <文本>\n  谁能用：仅主人\n')

    def test_frame_characters_in_cells_stay_in_lists(self):
        text = convert('| 回复 | 含义 |\n|---|---|\n| `┃此消息未能保存短ID` | “发送成功” |\n')
        self.assertEqual(text, '· 回复：┃此消息未能保存短ID\n  含义：“发送成功”\n')

    def test_long_cell_wraps_under_its_label(self):
        long = '很长的说明' * 20
        lines = convert('| 按钮 | 作用 |\n|---|---|\n| 艾特 | %s |\n' % long, 40).splitlines()
        self.assertTrue(all(notepad_text.width(line) <= 40 for line in lines), lines)
        self.assertEqual(lines[0], '· 按钮：艾特')
        self.assertTrue(lines[1].startswith('  作用：'))
        self.assertEqual(lines[1][5:] + ''.join(line.lstrip(' ') for line in lines[2:]), long)
        self.assertTrue(all(line.startswith('        ') for line in lines[2:]))

    def test_escaped_bar_and_code_bar_in_cells(self):
        text = convert('| a | b |\n|---|---|\n| `on\\|off` | x\\|y |\n')
        self.assertIn('on|off', text)
        self.assertIn('x|y', text)


class Bytes(unittest.TestCase):
    def test_bom_and_crlf(self):
        self.assertEqual(notepad_text.notepad_bytes('一\n二\r\n三\r'), '\ufeff一\r\n二\r\n三\r\n'.encode('utf-8'))


if __name__ == '__main__':
    unittest.main()
