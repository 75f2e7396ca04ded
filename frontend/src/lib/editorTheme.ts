// The SQL editor's colours for each window theme (lib/theme.ts): kept apart from the window's
// theme so that the editor's library loads with the editor's lazy view, not with the first page.
import { EditorView } from '@codemirror/view';
import type { Extension } from '@codemirror/state';
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { tags as t } from '@lezer/highlight';
import type { ThemeName } from './theme';

interface Palette {
  bg: string; text: string; gutter: string; gutterText: string; activeLine: string; selection: string; cursor: string;
  keyword: string; number: string; string: string; comment: string; name: string; operator: string; type: string;
  popup: string; popupText: string; popupLine: string; popupSelected: string; popupSelectedText: string; match: string;
  // The completion kinds' badges: table, column, schema, keyword and function.
  icons: [string, string, string, string, string];
}

// The completion popup's kind badges: a letter in the kind's colour, in the interface font, so that
// no glyph depends on a font the window may not have.
const ICONS: [string, string][] = [['table', 'T'], ['column', 'C'], ['schema', 'S'], ['keyword', 'K'], ['function', 'F']];

// Every foreground here keeps a contrast of at least 4.5:1 on its background and on the active line.
const PALETTES: Record<ThemeName, Palette> = {
  dark: {
    bg: '#17191d', text: '#e6e7ea', gutter: '#17191d', gutterText: '#8d929c', activeLine: '#1f2228', selection: '#2c4470', cursor: '#e6e7ea',
    keyword: '#82b1ff', number: '#f2b872', string: '#a6d99f', comment: '#979ca6', name: '#e6e7ea', operator: '#c9ccd2', type: '#d7a6f5',
    popup: '#1f2228', popupText: '#e6e7ea', popupLine: '#343842', popupSelected: '#2d5fc4', popupSelectedText: '#ffffff', match: '#ffd37a',
    icons: ['#82b1ff', '#a6d99f', '#d7a6f5', '#c9ccd2', '#f2b872'],
  },
  light: {
    bg: '#ffffff', text: '#1b1d21', gutter: '#ffffff', gutterText: '#5d626d', activeLine: '#f1f4f9', selection: '#cddcf7', cursor: '#1b1d21',
    keyword: '#1f4fbf', number: '#8a4300', string: '#1c6b2b', comment: '#5d626d', name: '#1b1d21', operator: '#3b3f47', type: '#7a2fa8',
    popup: '#ffffff', popupText: '#1b1d21', popupLine: '#dde0e5', popupSelected: '#2456c4', popupSelectedText: '#ffffff', match: '#8a4300',
    icons: ['#1f4fbf', '#1c6b2b', '#7a2fa8', '#3b3f47', '#8a4300'],
  },
};

export function editorTheme(name: ThemeName, fontSize: number): Extension {
  const p = PALETTES[name];
  const icons: Record<string, Record<string, string | Record<string, string>>> = {
    '.cm-completionIcon': {
      width: '14px', height: '14px', lineHeight: '14px', marginRight: '6px', padding: '0', opacity: '1', borderRadius: '3px',
      fontFamily: 'var(--font)', fontSize: '10px', fontWeight: '700', textAlign: 'center', verticalAlign: 'middle', boxSizing: 'border-box',
      border: '1px solid currentColor',
    },
    '.cm-completionIcon:after': { content: "'·'" },
  };
  ICONS.forEach(([kind, letter], i) => {
    icons[`.cm-completionIcon-${kind}`] = { color: p.icons[i] };
    icons[`.cm-completionIcon-${kind}:after`] = { content: `'${letter}'` };
  });
  // The language's own kinds: types read as keywords, built-in names as functions.
  icons['.cm-completionIcon-type, .cm-completionIcon-variable, .cm-completionIcon-property'] = { color: p.icons[3] };
  icons['.cm-completionIcon-type:after'] = { content: "'K'" };
  icons['.cm-completionIcon-variable:after, .cm-completionIcon-property:after'] = { content: "'F'" };
  icons['.cm-tooltip-autocomplete > ul > li[aria-selected] .cm-completionIcon'] = { color: p.popupSelectedText };
  const view = EditorView.theme({
    ...icons,
    '&': { color: p.text, backgroundColor: p.bg, fontSize: `${fontSize}px` },
    '.cm-content': { fontFamily: 'var(--mono)', caretColor: p.cursor },
    '.cm-cursor, .cm-dropCursor': { borderLeftColor: p.cursor },
    '&.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection': { backgroundColor: p.selection },
    '.cm-activeLine': { backgroundColor: p.activeLine },
    '.cm-activeLineGutter': { backgroundColor: p.activeLine, color: p.text },
    '.cm-gutters': { backgroundColor: p.gutter, color: p.gutterText, border: 'none' },
    '.cm-matchingBracket, &.cm-focused .cm-matchingBracket': { backgroundColor: p.selection, color: p.text, outline: 'none' },
    '.cm-tooltip': { backgroundColor: p.popup, color: p.popupText, border: `1px solid ${p.popupLine}`, borderRadius: '6px' },
    '.cm-tooltip-autocomplete > ul': { fontFamily: 'var(--mono)' },
    '.cm-tooltip-autocomplete > ul > li': { color: p.popupText },
    '.cm-tooltip-autocomplete > ul > li[aria-selected]': { backgroundColor: p.popupSelected, color: p.popupSelectedText },
    '.cm-completionMatchedText': { color: 'inherit', textDecoration: 'underline', fontWeight: '600' },
    '.cm-completionDetail': { color: 'inherit', opacity: '0.85' },
    '.cm-error-mark': { textDecoration: 'underline wavy var(--danger)', textUnderlineOffset: '3px' },
    '.cm-error-line': { backgroundColor: name === 'dark' ? '#3a1f22' : '#fde8e7' },
    '.cm-panels': { backgroundColor: p.popup, color: p.popupText },
    '.cm-searchMatch': { backgroundColor: p.selection },
  }, { dark: name === 'dark' });
  const highlight = HighlightStyle.define([
    { tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword], color: p.keyword, fontWeight: '500' },
    { tag: [t.number, t.bool, t.null, t.atom], color: p.number },
    { tag: [t.string, t.special(t.string)], color: p.string },
    { tag: [t.comment, t.lineComment, t.blockComment], color: p.comment, fontStyle: 'italic' },
    { tag: [t.typeName, t.standard(t.name)], color: p.type },
    { tag: [t.name, t.propertyName, t.variableName, t.special(t.name)], color: p.name },
    { tag: [t.operator, t.punctuation, t.bracket], color: p.operator },
  ], { themeType: name });
  return [view, syntaxHighlighting(highlight)];
}
