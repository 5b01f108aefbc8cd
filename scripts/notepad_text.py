#!/usr/bin/env python3
"""Turns one of the project's Markdown documents into plain text for Notepad.

    notepad_text.py INPUT.md OUTPUT.txt [--ship SOURCE=NAME]...

The text keeps the document's structure without Markdown marks: headings
underlined, lists with "·" and numbers, code blocks indented, each row of a
table as a list item of "header：value" lines, paragraphs wrapped at 78 columns as a Chinese
font shows them (CJK and ambiguous-width characters take two). A link or
picture whose file ships beside the text (--ship docs/settings-window.png=settings-window.png,
paths as the document's folder sees them) points to that file by its shipped name;
any other relative link keeps only its text, and a web link keeps its address.
The output is UTF-8 with a BOM and CR LF line ends, which every Notepad (also
Windows 7's) opens right. Used by scripts/release.sh; the module's functions
are tested by tests/scripts/notepad_text_test.py.
"""
import os
import re
import sys
import unicodedata

WIDTH = 78
BULLET = '·'
# Characters that must not begin a line (Chinese punctuation closing a phrase).
NO_LINE_START = set('，。、；：？！）」』】》”’…,.;:?!)]%')
NO_LINE_END = set('（「『【《“‘([')


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in 'WFA' else 0 if unicodedata.combining(c) else 1
               for c in text)


# ---------------------------------------------------------------- inline text

def inline(text, links):
    """Markdown inline marks out of one paragraph's text. links(target) gives
    the shipped name of a relative target, or None when it does not ship."""
    spans = []

    def keep(s):
        spans.append(s)
        return '\0%d\0' % (len(spans) - 1)

    # Code spans as quoted text. Full-width quotes need no spaces around them
    # as the backticks did: a space beside a span goes when a Chinese character
    # is on its other side.
    pieces, pos = [], 0
    for match in re.finditer(r'(`+)(.+?)\1', text):
        if match.start() < pos:
            continue
        before = text[pos:match.start()]
        content = match.group(2)
        if content.startswith(' ') and content.endswith(' ') and content.strip():
            content = content[1:-1]
        previous = text[match.start() - 1] if match.start() > 0 else ''
        following = text[match.end()] if match.end() < len(text) else ''
        pos = match.end()
        # Quoted already, or the whole text (a table cell): no quotes needed.
        if previous in ('', '“', '「', '『', '"', "'") and following in ('', '”', '」', '』', '"', "'"):
            pieces.append(before + keep(content))
            continue
        if before.endswith(' ') and len(before) > 1 and width(before[-2]) == 2:
            before = before[:-1]
        if following == ' ' and pos + 1 < len(text) and width(text[pos + 1]) == 2:
            pos += 1
        pieces.append(before + keep('“' + content + '”'))
    text = ''.join(pieces) + text[pos:]

    def target_text(label, target, picture):
        target = target.strip().split(' ')[0].strip('<>')
        if re.match(r'[a-z]+://', target) or target.startswith('mailto:'):
            return '%s（%s）' % (label, target) if label and label != target else target
        if target.startswith('#'):
            return label
        shipped = links(target.split('#')[0])
        if picture:
            return '（图：%s，见同一文件夹中的 %s）' % (label, shipped) if shipped else ''
        if shipped is None:
            return label
        if label == target or label.endswith(os.path.basename(target)):
            return shipped
        return '%s（见 %s）' % (label, shipped)

    text = re.sub(r'!\[([^\]]*)\]\(([^)]*)\)', lambda m: keep(target_text(inline_marks(m.group(1)), m.group(2), True)),
                  text)
    text = re.sub(r'\[([^\]]+)\]\(([^)]*)\)', lambda m: keep(target_text(inline_marks(m.group(1)), m.group(2), False)),
                  text)
    text = re.sub(r'<(https?://[^>]+)>', lambda m: keep(m.group(1)), text)
    text = inline_marks(text)
    return re.sub('\0(\\d+)\0', lambda m: spans[int(m.group(1))], text)


def inline_marks(text):
    text = re.sub(r'(\*\*|__)(?=\S)(.+?)(?<=\S)\1', r'\2', text)
    text = re.sub(r'(?<![\w*])\*(?=\S)([^*]+?)(?<=\S)\*(?![\w*])', r'\1', text)
    text = re.sub(r'~~(.+?)~~', r'\1', text)
    text = re.sub(r'<br\s*/?>', ' ', text)
    return re.sub(r'\\([\\`*_{}\[\]()#+\-.!|<>~])', r'\1', text)


def wrap(text, columns):
    """Lines of at most columns: CJK text breaks between any two characters
    (not before closing punctuation), other text at spaces."""
    # A file name (使用说明.txt, 主人.ini) never breaks.
    tokens = re.findall(r'[\w\-]{1,8}\.(?:txt|ini|dll|png|md|exe|zip)(?!\w)|[ ]+|[^\s\u2e80-\uffef]+|.', text)
    lines, line = [], []  # line: its tokens
    for token in tokens:
        if token.isspace():
            if line:
                line.append(token)
            continue
        if line and width(''.join(line) + token) > columns:
            # Closing punctuation stays with the word before it, opening
            # punctuation with the word after it.
            carry = []
            while line and not line[-1].isspace() and (carry or [token])[0][0] in NO_LINE_START:
                carry.insert(0, line.pop())
            while line and not line[-1].isspace() and line[-1][-1] in NO_LINE_END:
                carry.insert(0, line.pop())
            if not ''.join(line).strip():  # no place to break: let the line run over
                line.extend(carry)
                line.append(token)
                continue
            lines.append(''.join(line).rstrip())
            line = carry
        line.append(token)
    if ''.join(line).strip() or not lines:
        lines.append(''.join(line).rstrip())
    return lines


# ---------------------------------------------------------------- blocks

FENCE = re.compile(r'^(\s*)(```+|~~~+)')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
ITEM = re.compile(r'^(\s*)([-*+]|\d+[.)])(\s+)(.*)$')
TABLE_RULE = re.compile(r'^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$')
RULE = re.compile(r'^\s*([-*_])(\s*\1){2,}\s*$')
REFERENCE = re.compile(r'^\s*\[[^\]]+\]:\s+\S')


def indent_of(line):
    return len(line) - len(line.lstrip(' '))


def table_cells(line):
    line = line.strip()
    if line.startswith('|'):
        line = line[1:]
    if line.endswith('|') and not line.endswith('\\|'):
        line = line[:-1]
    cells, cell, code = [], '', False
    i = 0
    while i < len(line):
        c = line[i]
        if c == '\\' and i + 1 < len(line) and line[i + 1] == '|':
            cell += '|'
            i += 2
            continue
        if c == '`':
            code = not code
        if c == '|' and not code:
            cells.append(cell.strip())
            cell = ''
        else:
            cell += c
        i += 1
    cells.append(cell.strip())
    return cells


def parse(lines):
    """Blocks: ('heading', level, text), ('para', text), ('code', lines),
    ('table', rows), ('list', ordered, start, [blocks per item], loose), ('quote', blocks), ('rule',)."""
    blocks = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip() or REFERENCE.match(line):
            i += 1
            continue
        fence = FENCE.match(line)
        if fence:
            mark, body = fence.group(2), []
            i += 1
            while i < len(lines) and not lines[i].strip().startswith(mark[0] * len(mark)):
                body.append(lines[i][min(indent_of(lines[i]), len(fence.group(1))):])
                i += 1
            blocks.append(('code', body))
            i += 1
            continue
        heading = HEADING.match(line)
        if heading:
            blocks.append(('heading', len(heading.group(1)), heading.group(2)))
            i += 1
            continue
        if RULE.match(line) and not ITEM.match(line.replace('- -', '')):
            blocks.append(('rule',))
            i += 1
            continue
        if '|' in line and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1]) and '-' in lines[i + 1]:
            rows = [table_cells(line)]
            i += 2
            while i < len(lines) and lines[i].strip() and '|' in lines[i]:
                rows.append(table_cells(lines[i]))
                i += 1
            blocks.append(('table', rows))
            continue
        if line.lstrip().startswith('>'):
            body = []
            while i < len(lines) and lines[i].lstrip().startswith('>'):
                body.append(re.sub(r'^\s*>\s?', '', lines[i]))
                i += 1
            blocks.append(('quote', parse(body)))
            continue
        item = ITEM.match(line)
        if item:
            base = indent_of(line)
            ordered = item.group(2)[0].isdigit()
            start = int(item.group(2)[:-1]) if ordered else 1
            items, loose = [], False
            while i < len(lines):
                item = ITEM.match(lines[i])
                if not item or indent_of(lines[i]) != base or item.group(2)[0].isdigit() != ordered:
                    break
                content = base + len(item.group(2)) + len(item.group(3))
                body = [item.group(4)]
                i += 1
                while i < len(lines):
                    if not lines[i].strip():
                        # A blank line continues the item when indented text follows.
                        j = i
                        while j < len(lines) and not lines[j].strip():
                            j += 1
                        if j < len(lines) and indent_of(lines[j]) >= content:
                            body.extend([''] * (j - i))
                            i = j
                            loose = True
                            continue
                        break
                    if indent_of(lines[i]) >= content:
                        body.append(lines[i][content:])
                    elif ITEM.match(lines[i]) or FENCE.match(lines[i]) or HEADING.match(lines[i]):
                        break
                    else:
                        body.append(lines[i].strip())  # a lazy continuation of the item's paragraph
                    i += 1
                items.append(parse(body))
                # Blank lines between items make the list loose.
                j = i
                while j < len(lines) and not lines[j].strip():
                    j += 1
                if j > i and j < len(lines) and ITEM.match(lines[j]) and indent_of(lines[j]) == base:
                    loose = True
                    i = j
            blocks.append(('list', ordered, start, items, loose))
            continue
        body = []
        while i < len(lines) and lines[i].strip() and not (
                FENCE.match(lines[i]) or HEADING.match(lines[i]) or ITEM.match(lines[i]) or
                lines[i].lstrip().startswith('>') or
                ('|' in lines[i] and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1]))):
            body.append(lines[i].strip())
            i += 1
        if body:
            blocks.append(('para', join_lines(body)))
        else:
            blocks.append(('para', lines[i].strip()))
            i += 1
    return blocks


def join_lines(lines):
    """A paragraph's source lines as one text: no space between two CJK characters."""
    text = lines[0]
    for line in lines[1:]:
        if text and (width(text[-1]) == 2 or width(line[0]) == 2):
            text += line
        else:
            text += ' ' + line
    return text


# ---------------------------------------------------------------- layout

def render(blocks, columns, links, tight=False):
    """Lines of the blocks; tight: no blank line between them (a tight list's item)."""
    out = []
    for block in blocks:
        kind = block[0]
        lines = []
        if kind == 'heading':
            text = inline(block[2], links)
            if block[1] == 1:
                lines = [text, '=' * max(width(text), 4)]
            elif block[1] == 2:
                lines = [text, '-' * max(width(text), 4)]
            else:
                lines = ['■ ' + text]
            if out and block[1] <= 2:
                out.extend([''] * (2 - (out[-1] == '')))  # two blank lines before a section
                out.extend(lines)
                continue
        elif kind == 'para':
            text = inline(block[1], links)
            if not text.strip():
                continue
            lines = wrap(text, columns)
        elif kind == 'code':
            lines = [('    ' + line).rstrip() for line in block[1]]
        elif kind == 'rule':
            lines = ['-' * min(columns, 40)]
        elif kind == 'quote':
            lines = ['  ' + line if line else '' for line in render(block[1], columns - 2, links)]
        elif kind == 'list':
            _, ordered, start, items, loose = block
            last = start + len(items) - 1
            for n, item in enumerate(items):
                marker = ('%d. ' % (start + n)).ljust(len('%d. ' % last)) if ordered else BULLET + ' '
                pad = ' ' * width(marker)
                body = render(item, columns - width(marker), links, tight=not loose) or ['']
                if loose and n > 0:
                    lines.append('')
                lines.append(marker + body[0])
                lines.extend(pad + line if line else '' for line in body[1:])
        elif kind == 'table':
            lines = table(block[1], columns, links)
        if out and out[-1] != '' and not tight:
            out.append('')
        out.extend(lines)
    return out


def table(rows, columns, links):
    """Each row as a list item of "header：value" lines. Columns lined up with
    spaces hold only in a font that draws every character at the width counted
    here, and Notepad's fonts differ on “ ” ─ ┃ and on CJK beside Latin letters."""
    count = max(len(row) for row in rows)
    cells = [[inline(cell, links) for cell in row] + [''] * (count - len(row)) for row in rows]
    return table_as_list(cells, columns)


def table_as_list(cells, columns):
    """Each row of a table as lines of "header：value", rows a blank line apart."""
    header, out = cells[0], []
    for row in cells[1:]:
        if out:
            out.append('')
        for c, text in enumerate(row):
            label = header[c] + '：' if header[c] else ''
            body = wrap(text, columns - width(label) - 2)
            out.append(BULLET + ' ' + label + body[0] if c == 0 else '  ' + label + body[0])
            out.extend(' ' * (width(label) + 2) + line for line in body[1:])
    return out


def convert(markdown, links=lambda target: None, columns=WIDTH):
    """The plain text (str, LF line ends) of a Markdown document."""
    markdown = re.sub(r'<!--.*?-->', '', markdown, flags=re.S)  # notes for the authors
    lines = markdown.lstrip('\ufeff').replace('\r\n', '\n').replace('\r', '\n').expandtabs(4).split('\n')
    return '\n'.join(render(parse(lines), columns, links)).rstrip('\n') + '\n'


def notepad_bytes(text):
    """UTF-8 with a BOM and CR LF line ends."""
    text = text.lstrip('\ufeff').replace('\r\n', '\n').replace('\r', '\n').replace('\n', '\r\n')
    return ('\ufeff' + text).encode('utf-8')


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    source, output = argv[1], argv[2]
    shipped = {}
    rest = argv[3:]
    while rest:
        if rest[0] != '--ship' or len(rest) < 2 or '=' not in rest[1]:
            sys.exit('notepad_text: expected --ship SOURCE=NAME, not %r' % rest[0])
        target, name = rest[1].split('=', 1)
        shipped[os.path.normpath(target)] = name
        rest = rest[2:]
    folder = os.path.dirname(source)
    links = lambda target: shipped.get(os.path.normpath(os.path.join(folder, target)))
    with open(source, encoding='utf-8') as f:
        text = convert(f.read(), links)
    with open(output, 'wb') as f:
        f.write(notepad_bytes(text))


if __name__ == '__main__':
    main(sys.argv)
