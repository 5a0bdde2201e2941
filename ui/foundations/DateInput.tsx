import type { InputHTMLAttributes } from 'react';

export interface DateInputProps extends Omit<
  InputHTMLAttributes<HTMLInputElement>,
  'type' | 'value' | 'onChange'
> {
  /** The chosen day as YYYY-MM-DD, or empty. */
  value: string;
  onDay: (day: string) => void;
}

/**
 * A date field that looks empty when no day is chosen. The web view draws today's date in an
 * empty date field, and keeps the parts typed so far when one part is cleared, although the
 * field's value is then empty; both read as a date that applies. While such a field has no value
 * and no focus its drawn date is hidden (style sheet), and leaving it drops half-typed parts.
 */
export function DateInput({ value, onDay, className = '', onBlur, ...rest }: DateInputProps) {
  return (
    <input
      {...rest}
      type="date"
      value={value}
      data-empty={value === '' ? 'true' : undefined}
      onChange={(event) => onDay(event.currentTarget.value)}
      onBlur={(event) => {
        // Setting the value anew clears the parts the field kept without a whole date.
        if (event.currentTarget.value === '') event.currentTarget.value = '';
        onBlur?.(event);
      }}
      className={`vlm-date-input ${className}`}
    />
  );
}
