import { useLayoutEffect, useRef, useState } from 'react';
import { cutPathMiddle, shortenHomePath } from './format';

interface PathLabelProps {
  /** The full path; it is also the tooltip. */
  path: string;
  className?: string;
  testId?: string;
}

/**
 * A path in one line, home folder as "~", cut from the middle when the room is short: the end of a
 * path (the drive's own folder) is what tells two locations apart. An invisible copy of the whole
 * path gives the label its natural width, so the room measured never depends on the text shown.
 */
export function PathLabel({ path, className = '', testId }: PathLabelProps) {
  const text = shortenHomePath(path);
  const ref = useRef<HTMLSpanElement>(null);
  const [maxChars, setMaxChars] = useState<number | null>(null);

  useLayoutEffect(() => {
    const label = ref.current;
    if (!label || typeof ResizeObserver === 'undefined') return;
    const measure = () => {
      const room = label.clientWidth;
      const natural = label.scrollWidth;
      const length = [...text].length;
      // Not laid out yet, or everything fits: the whole text.
      if (room === 0 || natural <= room || length === 0) {
        setMaxChars(null);
        return;
      }
      setMaxChars(Math.max(1, Math.floor((room / natural) * length)));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(label);
    return () => observer.disconnect();
  }, [text]);

  return (
    <span
      ref={ref}
      data-testid={testId}
      title={path}
      data-full={text}
      className={`relative block min-w-0 overflow-hidden whitespace-nowrap before:invisible before:content-[attr(data-full)] ${className}`}
    >
      <span className="absolute inset-0 overflow-hidden">
        {maxChars === null ? text : cutPathMiddle(text, maxChars)}
      </span>
    </span>
  );
}
