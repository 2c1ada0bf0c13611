import { type CSSProperties, type ElementType, useLayoutEffect, useRef, useState } from 'react';

/** How far and how long a name that does not fit scrolls on hover. */
export function marqueeMotion(scrollWidth: number, boxWidth: number): { distance: number; seconds: number } {
  const distance = Math.max(0, Math.ceil(scrollWidth - boxWidth));
  return { distance, seconds: Math.min(9, Math.max(3.2, 2.8 + distance / 42)) };
}

export interface HoverMarqueeProps {
  text: string;
  className?: string;
  as?: ElementType;
}

/** A one-line name that scrolls into view on hover when it does not fit its box. */
export function HoverMarquee({ text, className, as: Tag = 'span' }: HoverMarqueeProps) {
  const box = useRef<HTMLElement>(null);
  const content = useRef<HTMLSpanElement>(null);
  const [distance, setDistance] = useState(0);
  const [seconds, setSeconds] = useState(3.2);

  useLayoutEffect(() => {
    const outer = box.current;
    const inner = content.current;
    if (!outer || !inner) return;
    const measure = () => {
      const motion = marqueeMotion(inner.scrollWidth, outer.clientWidth);
      setDistance(motion.distance);
      setSeconds(motion.seconds);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(outer);
    observer.observe(inner);
    return () => observer.disconnect();
  }, [text]);

  const overflowing = distance > 0;
  const style = overflowing ? ({ '--marquee-distance': `${distance}px`, '--marquee-duration': `${seconds}s` } as CSSProperties) : undefined;
  return (
    <Tag ref={box} className={`hover-marquee${overflowing ? ' overflowing' : ''}${className ? ` ${className}` : ''}`} title={overflowing ? text : undefined} style={style}>
      <span ref={content} className="hover-marquee-text">
        {text}
      </span>
    </Tag>
  );
}
