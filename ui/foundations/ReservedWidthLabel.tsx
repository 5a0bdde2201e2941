interface ReservedWidthLabelProps {
  /** Every text the label can show; the widest decides its width. */
  alternatives: readonly string[];
  text: string;
}

/** A label that keeps the width of its widest alternative, so a button does not change size. */
export function ReservedWidthLabel({ alternatives, text }: ReservedWidthLabelProps) {
  return (
    <span className="inline-grid">
      {alternatives.map((alternative) => (
        <span
          key={alternative}
          aria-hidden="true"
          className="invisible col-start-1 row-start-1 whitespace-nowrap"
        >
          {alternative}
        </span>
      ))}
      <span className="col-start-1 row-start-1 whitespace-nowrap">{text}</span>
    </span>
  );
}
