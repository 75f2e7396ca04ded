// The application's notices: one list shown as one stack over the page. A notice already shown is
// counted again rather than shown twice.
export interface Notice {
  text: string;
  count: number;
}

export function addNotice(list: Notice[], text: string): void {
  const shown = list.find((n) => n.text === text);
  if (shown) shown.count++;
  else list.push({ text, count: 1 });
}
