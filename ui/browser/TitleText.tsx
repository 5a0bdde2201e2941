import type { SentencePart } from '../records';

/**
 * A title as the page shows it. A name alone keeps its own direction (a Hebrew title starts at the
 * right); a phrase of ours around names ("Ann in Book club", "محمد +2") reads in the page's
 * direction, each name isolated so that it cannot pull the words around it into its own.
 */
export function TitleText({
  parts,
  as: Element = 'span',
  className,
}: {
  parts: readonly SentencePart[];
  as?: 'span' | 'h2';
  className?: string;
}) {
  const [only] = parts;
  if (parts.length === 1 && only !== undefined && typeof only !== 'string') {
    return (
      <Element dir="auto" className={className}>
        {only.name}
      </Element>
    );
  }
  return (
    <Element className={className}>
      {parts.map((part, i) => (typeof part === 'string' ? part : <bdi key={i}>{part.name}</bdi>))}
    </Element>
  );
}
