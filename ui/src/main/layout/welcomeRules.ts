// The rotating words of the first-run welcome.
export const ROTATION_MS = 2_400;

/** The title's word pairs: entries that are not two non-empty texts are dropped. */
export function usableTitlePairs(raw: unknown): Array<[string, string]> {
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (p): p is [string, string] =>
      Array.isArray(p) && p.length === 2 && p.every((w) => typeof w === 'string' && w.trim() !== ''),
  );
}

/** The button's words: entries that are not non-empty texts are dropped. */
export function usableCtaItems(raw: unknown): string[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter((w): w is string => typeof w === 'string' && w.trim() !== '');
}

/** How many steps the rotation has: the longer list, or 0 (no rotation) when a list has fewer than two. */
export function rotationItems(pairs: number, words: number): number {
  return pairs < 2 || words < 2 ? 0 : Math.max(pairs, words);
}
